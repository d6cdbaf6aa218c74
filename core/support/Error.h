#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tern {

// Base of every error the agent raises. The description is a finished sentence that callers put
// into a status line, a scan summary or the log as it stands.
class Error : public std::exception {
public:
    // The platform form of an error: a domain name and a code within it, for errors that have one
    // (URL loading, POSIX). Decides, for example, whether a failure is a passing network condition.
    struct DomainCode {
        std::string domain;
        long code;
        bool operator==(const DomainCode&) const = default;
    };

    explicit Error(std::string description);
    ~Error() override = default;

    const std::string& description() const noexcept { return m_description; }
    virtual std::optional<DomainCode> domainCode() const { return std::nullopt; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    std::string m_description;
};

// A file-system operation failed; the description names the operation, the path and the cause.
class FileSystemError : public Error {
public:
    using Error::Error;
};

// Input in a serialised form (JSON, stored settings) did not have the expected shape.
class DecodingError : public Error {
public:
    using Error::Error;
};

} // namespace tern
