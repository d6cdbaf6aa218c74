#include "VuvoVuvad/collection/UploadRetryPolicy.h"

#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/account/CardWallSignal.h"
#include "core/account/TransientFailure.h"

namespace vuvo::UploadRetryPolicy {

const std::vector<double>& delays() {
    static const std::vector<double> values{5.0, 15.0, 45.0};
    return values;
}

bool shouldRetry(const std::exception& error) {
    if (const auto* apiError = dynamic_cast<const APIError*>(&error)) {
        return tern::TransientFailure::isHTTPStatus(apiError->status()) &&
               !tern::CardWallSignal::isCardRequired(apiError->status(), apiError->body());
    }
    return tern::TransientFailure::is(error);
}

QString retryMessage(const std::exception& error, int retry, double delay) {
    return QStringLiteral("batch upload failed (%1); resending the same batch in %2s (retry %3)")
        .arg(describe(error), QString::number(delay, 'f', 1), QString::number(retry));
}

RetryNotice logRetry(Logger log) {
    return [log = std::move(log)](const std::exception& error, int retry, double delay) {
        log.notice(retryMessage(error, retry, delay));
    };
}

} // namespace vuvo::UploadRetryPolicy
