#pragma once

#include <exception>
#include <set>

// Whether a failed upload met a passing condition (a dropped network, an overloaded or
// rate-limiting backend) and is worth sending again.
namespace tern::TransientFailure {

// The URL-error-domain codes that count as transient: lost or missing connections, time-outs,
// host look-up failures, TLS failures and the cellular-data conditions. Built once, on first use.
const std::set<long>& urlErrorCodes();

// A cancellation is never transient; a URL-loading error is when its code is in urlErrorCodes();
// any other agent error is when its domain form is in the URL error domain with such a code.
// Everything else (database, JSON, HTTP answers) is not.
bool is(const std::exception& error);

// 429 (rate limited) and 500 to 599.
bool isHTTPStatus(int status);

} // namespace tern::TransientFailure
