#pragma once

#include <filesystem>
#include <string>

// Looks at one path without opening it, the way resolving a source needs: what is there
// (following symbolic links), and why nothing is when the lookup fails.
namespace tern::PathProbe {

enum class Type { regularFile, directory, other, absent };

struct Result {
    Type type = Type::absent;
    // The errno value of a failed lookup (ENOENT, EACCES, ELOOP, ...), else 0.
    int error = 0;

    bool missing() const noexcept;
    bool denied() const noexcept;
};

Result look(const std::filesystem::path& path) noexcept;

// Readable by this process's effective ids.
bool isReadable(const std::filesystem::path& path) noexcept;
// The directory can be searched (its entries looked up by name) by this process.
bool isSearchable(const std::filesystem::path& path) noexcept;

// The system's text for an errno value as a finished sentence ("Permission denied.").
std::string describe(int error);
// The same text without the full stop, for inside a sentence.
std::string message(int error);

// Whether the file starts as an SQLite database does ("SQLite format 3" and a NUL). Sets `error`
// to the errno value when it cannot be opened or read, else to 0.
bool hasSQLiteHeader(const std::filesystem::path& path, int& error) noexcept;

} // namespace tern::PathProbe
