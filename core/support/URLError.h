#pragma once

#include "core/support/Error.h"

#include <string>
#include <utility>

namespace tern {

// A failure of URL loading (the transport, not the HTTP answer), with its code in the URL error
// domain; these codes are what decides whether a failure is worth retrying.
class URLError : public Error {
public:
    static constexpr const char* domainName = "NSURLErrorDomain";

    static constexpr int cancelled = -999;
    static constexpr int badURL = -1000;
    static constexpr int timedOut = -1001;
    static constexpr int unsupportedURL = -1002;
    static constexpr int cannotFindHost = -1003;
    static constexpr int cannotConnectToHost = -1004;
    static constexpr int networkConnectionLost = -1005;
    static constexpr int dnsLookupFailed = -1006;
    static constexpr int httpTooManyRedirects = -1007;
    static constexpr int notConnectedToInternet = -1009;
    static constexpr int badServerResponse = -1011;
    static constexpr int internationalRoamingOff = -1018;
    static constexpr int callIsActive = -1019;
    static constexpr int dataNotAllowed = -1020;
    static constexpr int dataLengthExceedsMaximum = -1103;
    static constexpr int secureConnectionFailed = -1200;
    static constexpr int serverCertificateUntrusted = -1202;
    static constexpr int unknown = -1;

    URLError(int code, std::string description)
        : Error(std::move(description))
        , m_code(code) {}

    int code() const noexcept { return m_code; }
    std::optional<DomainCode> domainCode() const override { return DomainCode{domainName, m_code}; }

private:
    int m_code;
};

} // namespace tern
