#pragma once

#include <exception>
#include <string>

namespace tern {

// Base of every error the agent raises. The description is a finished sentence that callers put
// into a status line, a scan summary or the log as it stands.
class Error : public std::exception {
public:
    explicit Error(std::string description);

    const std::string& description() const noexcept { return m_description; }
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
