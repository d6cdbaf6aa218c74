#pragma once

#include "VuvoVuvad/platform/Notifier.h"

#include <QString>
#include <vector>

namespace vuvo {

// A notifier that shows nothing and keeps every notification it was asked to show, in order.
class RecordingNotifier final : public Notifier {
public:
    struct Shown {
        QString summary;
        QString body;
        bool operator==(const Shown&) const = default;
    };

    void show(const QString& summary, const QString& body) override {
        m_shown.push_back(Shown{summary, body});
    }

    const std::vector<Shown>& shown() const noexcept { return m_shown; }
    void clear() { m_shown.clear(); }

private:
    std::vector<Shown> m_shown;
};

} // namespace vuvo
