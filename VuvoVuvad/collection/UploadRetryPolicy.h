#pragma once

#include "VuvoVuvad/backend/Retrying.h"
#include "VuvoVuvad/log/Log.h"

#include <QString>
#include <exception>
#include <stop_token>
#include <utility>
#include <vector>

// How the scan runner resends a batch that failed to upload: the same batch again after 5, 15
// and 45 seconds, for passing conditions only (a lost or refused connection, a time-out, 429 and
// 5xx answers), never behind the card wall and never for other refusals.
namespace vuvo::UploadRetryPolicy {

// 5, 15 and 45 seconds.
const std::vector<double>& delays();

// An APIError is retried for 429 and 5xx unless it is the card-wall refusal; any other error when
// it is a transient network failure.
bool shouldRetry(const std::exception& error);

// "batch upload failed (<description>); resending the same batch in 5.0s (retry 1)".
QString retryMessage(const std::exception& error, int retry, double delay);

// Writes retryMessage at the default level to `log` (the "collector" logger).
RetryNotice logRetry(Logger log);

// One upload under this policy, waiting on `clock`; `stop` ends a wait.
template <typename Operation>
requires std::invocable<Operation&> std::invoke_result_t<Operation&>
run(Clock& clock, std::stop_token stop, Logger log, Operation operation) {
    return retrying(delays(), &shouldRetry, clock, std::move(stop), logRetry(std::move(log)),
                    std::move(operation));
}

} // namespace vuvo::UploadRetryPolicy
