#pragma once

#include <QString>
#include <QStringList>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace vuvo {

// A release's version as people write it: numbers separated by dots ("1.10.0"), compared number
// by number (1.10.0 comes after 1.9.0; a missing number counts as 0, so 1.2 equals 1.2.0), with
// an optional pre-release part after a hyphen ("2.0.0-beta.2") that comes before the release
// itself, its dot-separated identifiers compared as semantic versioning does. The build number
// breaks ties between equal versions.
class SoftwareVersion {
public:
    // None when the text is not such a version (at most 64 characters, at most 6 numbers of at
    // most 9 digits each).
    static std::optional<SoftwareVersion> parse(const QString& text, std::int64_t build = 0);

    const QString& text() const noexcept { return m_text; }
    std::int64_t build() const noexcept { return m_build; }

    std::strong_ordering operator<=>(const SoftwareVersion& other) const;
    bool operator==(const SoftwareVersion& other) const {
        return (*this <=> other) == std::strong_ordering::equal;
    }

    // The same version without regard to the build.
    bool sameVersion(const SoftwareVersion& other) const;

private:
    std::strong_ordering compareVersion(const SoftwareVersion& other) const;

    QString m_text;
    std::vector<std::int64_t> m_numbers;
    QStringList m_preRelease;
    std::int64_t m_build = 0;
};

} // namespace vuvo
