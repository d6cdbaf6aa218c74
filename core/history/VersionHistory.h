#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tern {

class Bundle;

// What changed in each release, read from the change log that ships with the application.
//
// The log is Markdown in the usual change-log layout: "## [version] - date" opens a release,
// "### Added" (or any other heading) opens a section, "- " starts a change and plain lines
// continue the change above them. Everything else is ignored.
struct VersionHistory {
    struct Change {
        // Fresh for every change made while parsing, so a list can tell its rows apart; not
        // stable from one launch to the next.
        std::string id;
        // The section heading, with "Added", "Improved" and "Fixed" shown as "New", "Better" and
        // "Fix".
        std::string label;
        std::string text;

        bool operator==(const Change&) const = default;
    };

    struct Release {
        std::string id;
        // Between "## [" and the first "]" of the heading.
        std::string version;
        // After the first "- " of the heading; empty when there is none.
        std::string date;
        std::vector<Change> changes;

        bool operator==(const Release&) const = default;
    };

    // In the order of the file: a log written newest first lists the newest release first.
    std::vector<Release> releases;

    bool operator==(const VersionHistory&) const = default;

    // The releases of a change log in UTF-8. Lines end at any line break (LF, CR, CR LF, VT, FF,
    // NEL, U+2028, U+2029); changes before the first release heading, or in a release before its
    // first section heading, are dropped.
    static std::vector<Release> parse(std::string_view text);

    // The history of the resource "CHANGELOG.md" of the bundle; empty when the bundle has none, it
    // cannot be read, or it is not valid UTF-8.
    static VersionHistory load(const Bundle& bundle);
};

} // namespace tern

template <>
struct std::hash<tern::VersionHistory::Change> {
    std::size_t operator()(const tern::VersionHistory::Change& change) const noexcept;
};

template <>
struct std::hash<tern::VersionHistory::Release> {
    std::size_t operator()(const tern::VersionHistory::Release& release) const noexcept;
};
