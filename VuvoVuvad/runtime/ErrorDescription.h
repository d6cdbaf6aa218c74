#pragma once

#include <QString>
#include <exception>

namespace vuvo {

// The one way a failure becomes the sentence a status line, a scan summary, a command's answer or
// the log shows. An error of ours (tern::Error and everything derived from it) gives its
// description; any other std::exception its what(); anything else, a what() that is empty, or no
// exception at all gives "An unknown error occurred.", so a caller never shows an empty text.
// Pure; any thread.
QString describe(const std::exception& error);
QString describe(const std::exception_ptr& error);

} // namespace vuvo
