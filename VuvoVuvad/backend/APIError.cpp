#include "VuvoVuvad/backend/APIError.h"

namespace vuvo {

namespace {

std::string descriptionFor(int status, const std::string& body) {
    return body.empty() ? "HTTP " + std::to_string(status) : body;
}

} // namespace

APIError::APIError(int status, std::string body)
    : Error(descriptionFor(status, body))
    , m_status(status)
    , m_body(std::move(body)) {}

} // namespace vuvo
