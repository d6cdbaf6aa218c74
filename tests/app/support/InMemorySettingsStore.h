#pragma once

#include "VuvoVuvad/platform/DurableDefaults.h"
#include "core/support/InMemoryDefaults.h"

#include <string>
#include <vector>

namespace vuvo {

// The settings store held in memory, for tests, benchmarks and drills: the typed reads of
// tern::InMemoryDefaults, and no disk, so every write is durable at once. It keeps the order of
// the writes.
class InMemorySettingsStore final : public DurableDefaults {
public:
    std::optional<std::int64_t> integer(const std::string& key) const override {
        return m_values.integer(key);
    }
    std::optional<bool> boolean(const std::string& key) const override {
        return m_values.boolean(key);
    }
    std::optional<std::string> string(const std::string& key) const override {
        return m_values.string(key);
    }
    std::optional<tern::Date> date(const std::string& key) const override {
        return m_values.date(key);
    }
    std::optional<tern::Bytes> data(const std::string& key) const override {
        return m_values.data(key);
    }

    void setInteger(const std::string& key, std::int64_t value) override {
        m_writes.push_back(key);
        m_values.setInteger(key, value);
    }
    void setBoolean(const std::string& key, bool value) override {
        m_writes.push_back(key);
        m_values.setBoolean(key, value);
    }
    void setString(const std::string& key, const std::string& value) override {
        m_writes.push_back(key);
        m_values.setString(key, value);
    }
    void setDate(const std::string& key, tern::Date value) override {
        m_writes.push_back(key);
        m_values.setDate(key, value);
    }
    void setData(const std::string& key, const tern::Bytes& value) override {
        m_writes.push_back(key);
        m_values.setData(key, value);
    }

    void remove(const std::string& key) override {
        m_writes.push_back("remove " + key);
        m_values.remove(key);
    }
    bool contains(const std::string& key) const override { return m_values.contains(key); }

    Mark mark() const override { return 0; }
    QCoro::Task<void> durable(Mark = 0) override { co_return; }
    void flush(Mark = 0) override {}

    // The raw stored value, for tests that check what was written and in which type.
    const tern::InMemoryDefaults::Value* find(const std::string& key) const {
        return m_values.find(key);
    }

    // The keys written, in order ("remove KEY" for a removal), for tests that check the order.
    const std::vector<std::string>& writes() const { return m_writes; }
    void clearWrites() { m_writes.clear(); }

private:
    tern::InMemoryDefaults m_values;
    std::vector<std::string> m_writes;
};

} // namespace vuvo
