#pragma once

#include "VuvoVuvad/log/Log.h"

#include <QStringList>
#include <mutex>
#include <vector>

namespace vuvo {

// Keeps every entry in memory, for tests that check what a component logged. Safe to write from
// any thread.
class MemoryLogSink final : public LogSink {
public:
    struct Entry {
        LogLevel level;
        QString category;
        QString message;
        bool operator==(const Entry&) const = default;
    };

    void write(LogLevel level, const QString& category, const QString& message) override {
        const std::lock_guard lock(m_mutex);
        m_entries.push_back({level, category, message});
    }

    std::vector<Entry> entries() const {
        const std::lock_guard lock(m_mutex);
        return m_entries;
    }

    // The messages of one category, in the order they were written.
    QStringList messages(const QString& category) const {
        const std::lock_guard lock(m_mutex);
        QStringList result;
        for (const Entry& entry : m_entries) {
            if (entry.category == category) {
                result.append(entry.message);
            }
        }
        return result;
    }

    void clear() {
        const std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace vuvo
