#include "core/account/TransientFailure.h"

#include "core/support/CancellationError.h"
#include "core/support/Error.h"
#include "core/support/URLError.h"

namespace tern::TransientFailure {

const std::set<long>& urlErrorCodes() {
    static const std::set<long> codes = {
        URLError::networkConnectionLost,   URLError::timedOut,
        URLError::notConnectedToInternet,  URLError::cannotConnectToHost,
        URLError::cannotFindHost,          URLError::dnsLookupFailed,
        URLError::secureConnectionFailed,  URLError::dataNotAllowed,
        URLError::internationalRoamingOff, URLError::callIsActive,
    };
    return codes;
}

bool is(const std::exception& error) {
    // Cancellation first: it is an agent error too, and a stopped task must never be retried.
    if (dynamic_cast<const CancellationError*>(&error) != nullptr) {
        return false;
    }
    if (const auto* urlError = dynamic_cast<const URLError*>(&error)) {
        return urlErrorCodes().contains(urlError->code());
    }
    if (const auto* agentError = dynamic_cast<const Error*>(&error)) {
        const auto domainCode = agentError->domainCode();
        return domainCode.has_value() && domainCode->domain == URLError::domainName &&
               urlErrorCodes().contains(domainCode->code);
    }
    return false;
}

bool isHTTPStatus(int status) {
    return status == 429 || (status >= 500 && status <= 599);
}

} // namespace tern::TransientFailure
