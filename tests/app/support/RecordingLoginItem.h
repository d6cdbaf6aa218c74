#pragma once

#include "VuvoVuvad/platform/LoginItem.h"

#include <string>
#include <vector>

namespace vuvo {

// A LoginItem in memory, for tests. It writes nothing: it keeps whether it is registered and the
// calls it received, and answers what the test tells it to.
class RecordingLoginItem final : public LoginItem {
public:
    bool registerLoginItem() override {
        m_calls.emplace_back("register");
        if (!m_succeeds) {
            return false;
        }
        m_registered = true;
        return true;
    }

    bool unregisterLoginItem() override {
        m_calls.emplace_back("unregister");
        if (!m_succeeds) {
            return false;
        }
        m_registered = false;
        return true;
    }

    bool isRegistered() const override { return m_registered; }

    // "register" and "unregister", in the order they came.
    const std::vector<std::string>& calls() const noexcept { return m_calls; }
    // False: every later call fails and changes nothing.
    void setSucceeds(bool succeeds) noexcept { m_succeeds = succeeds; }

private:
    std::vector<std::string> m_calls;
    bool m_registered = false;
    bool m_succeeds = true;
};

} // namespace vuvo
