// Feeds arbitrary text to the change-log parser. Whatever the input, the parser must not crash,
// and what it returns must keep the shape the version-history window relies on.
#include "core/history/VersionHistory.h"
#include "core/support/UTF8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Fields are single lines: none holds a line feed or carriage return.
bool isOneLine(std::string_view text) {
    return text.find_first_of("\n\r\v\f") == std::string_view::npos;
}

// Trimmed fields neither start nor end with a space or tab.
bool isTrimmed(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    return text.empty() || (!isBlank(text.front()) && !isBlank(text.back()));
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool validInput = tern::UTF8::isValid(text);
    for (const auto& release : tern::VersionHistory::parse(text)) {
        // The version stops at the heading's first closing bracket.
        require(release.version.find(']') == std::string::npos);
        require(isOneLine(release.version) && isTrimmed(release.version));
        require(isOneLine(release.date) && isTrimmed(release.date));
        require(release.id.size() == 36);
        // Pieces of valid UTF-8 cut at scalar boundaries stay valid.
        require(!validInput ||
                (tern::UTF8::isValid(release.version) && tern::UTF8::isValid(release.date)));
        for (const auto& change : release.changes) {
            require(!change.label.empty() && isTrimmed(change.label));
            require(isOneLine(change.label) && isOneLine(change.text));
            require(change.id.size() == 36);
            require(!validInput ||
                    (tern::UTF8::isValid(change.label) && tern::UTF8::isValid(change.text)));
        }
    }
    return 0;
}
