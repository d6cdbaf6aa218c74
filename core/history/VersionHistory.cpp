#include "core/history/VersionHistory.h"

#include "core/support/Bundle.h"
#include "core/support/UTF8.h"
#include "core/support/UUID.h"

#include <optional>
#include <utility>

namespace tern {
namespace {

constexpr std::string_view releasePrefix = "## [";
constexpr std::string_view sectionPrefix = "### ";
constexpr std::string_view bulletPrefix = "- ";

// Line breaks end a line wherever they stand; CR LF thus gives an empty line in between, which
// the parser skips like any other.
bool isLineBreak(char32_t scalar) noexcept {
    return (scalar >= U'\n' && scalar <= U'\r') || scalar == U'\x85' || scalar == U'\u2028' ||
           scalar == U'\u2029';
}

// Tab and the space separators: the white space trimmed from lines, versions, dates and labels.
// Line breaks are not among them.
bool isWhiteSpace(char32_t scalar) noexcept {
    return scalar == U'\t' || scalar == U' ' || scalar == U'\u00A0' || scalar == U'\u1680' ||
           (scalar >= U'\u2000' && scalar <= U'\u200A') || scalar == U'\u202F' ||
           scalar == U'\u205F' || scalar == U'\u3000';
}

std::string_view trimmed(std::string_view text) noexcept {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t index = 0; index < text.size();) {
        const UTF8::Scalar scalar = UTF8::scalarAt(text, index);
        if (!isWhiteSpace(scalar.value)) {
            if (begin == text.size()) {
                begin = index;
            }
            end = index + scalar.length;
        }
        index += scalar.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string label(std::string_view heading) {
    if (heading == "Added") {
        return "New";
    }
    if (heading == "Improved") {
        return "Better";
    }
    if (heading == "Fixed") {
        return "Fix";
    }
    return std::string(heading);
}

// Calls lineFound with every line of the text, without its line break.
template <typename LineFound>
void forEachLine(std::string_view text, LineFound&& lineFound) {
    std::size_t lineStart = 0;
    for (std::size_t index = 0; index < text.size();) {
        const UTF8::Scalar scalar = UTF8::scalarAt(text, index);
        if (isLineBreak(scalar.value)) {
            lineFound(text.substr(lineStart, index - lineStart));
            lineStart = index + scalar.length;
        }
        index += scalar.length;
    }
    lineFound(text.substr(lineStart));
}

} // namespace

std::vector<VersionHistory::Release> VersionHistory::parse(std::string_view text) {
    std::vector<Release> releases;
    // The release being read: none before the first release heading.
    std::optional<std::string> version;
    std::string date;
    std::string currentLabel;
    std::vector<Change> changes;

    const auto closeRelease = [&] {
        if (version) {
            releases.push_back(Release{UUID::makeString(), std::move(*version), std::move(date),
                                       std::move(changes)});
        }
        version.reset();
        date.clear();
        changes.clear();
    };

    forEachLine(text, [&](std::string_view rawLine) {
        const std::string_view line = trimmed(rawLine);
        if (line.starts_with(releasePrefix)) {
            closeRelease();
            const std::string_view rest = line.substr(releasePrefix.size());
            version = std::string(trimmed(rest.substr(0, rest.find(']'))));
            if (const auto dash = rest.find(bulletPrefix); dash != std::string_view::npos) {
                date = std::string(trimmed(rest.substr(dash + bulletPrefix.size())));
            }
            currentLabel.clear();
            return;
        }
        if (line.starts_with(sectionPrefix)) {
            currentLabel = label(trimmed(line.substr(sectionPrefix.size())));
            return;
        }
        const bool inSection = version && !currentLabel.empty();
        if (line.starts_with(bulletPrefix)) {
            if (inSection) {
                changes.push_back(Change{UUID::makeString(), currentLabel,
                                         std::string(line.substr(bulletPrefix.size()))});
            }
            return;
        }
        if (line.empty() || line.front() == '#') {
            return;
        }
        if (inSection && !changes.empty()) {
            // A wrapped bullet: the change grows, and a changed row gets a new identity.
            Change& last = changes.back();
            std::string joined = std::move(last.text);
            joined += ' ';
            joined += line;
            last = Change{UUID::makeString(), std::move(last.label), std::move(joined)};
        }
    });
    closeRelease();
    return releases;
}

VersionHistory VersionHistory::load(const Bundle& bundle) {
    const std::optional<std::string> text = bundle.resource("CHANGELOG", "md");
    if (!text || !UTF8::isValid(*text)) {
        return {};
    }
    return VersionHistory{parse(*text)};
}

} // namespace tern

namespace {

void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15U + (seed << 6) + (seed >> 2);
}

} // namespace

std::size_t std::hash<tern::VersionHistory::Change>::operator()(
    const tern::VersionHistory::Change& change) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = text(change.id);
    combine(seed, text(change.label));
    combine(seed, text(change.text));
    return seed;
}

std::size_t std::hash<tern::VersionHistory::Release>::operator()(
    const tern::VersionHistory::Release& release) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = text(release.id);
    combine(seed, text(release.version));
    combine(seed, text(release.date));
    combine(seed, release.changes.size());
    for (const auto& change : release.changes) {
        combine(seed, std::hash<tern::VersionHistory::Change>()(change));
    }
    return seed;
}
