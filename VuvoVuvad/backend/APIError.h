#pragma once

#include "core/support/Error.h"

#include <string>

namespace vuvo {

// Any backend exchange that got an HTTP answer but not a successful envelope. Callers recognise
// the backend's signals by status and body: 401 "session_expired" is handled inside APIClient, and
// 403 with a body beginning "card_required:" is the billing card wall.
class APIError : public tern::Error {
public:
    // status: the HTTP status, 0 when the answer was not an HTTP answer. The description is the
    // body, or "HTTP <status>" when the body is empty.
    APIError(int status, std::string body);

    int status() const noexcept { return m_status; }
    const std::string& body() const noexcept { return m_body; }

private:
    int m_status;
    std::string m_body;
};

} // namespace vuvo
