#include "VuvoVuvad/update/SoftwareVersion.h"

#include <QRegularExpression>
#include <algorithm>

namespace vuvo {
namespace {

bool isNumeric(const QString& identifier) {
    return !identifier.isEmpty() && std::all_of(identifier.begin(), identifier.end(),
                                                [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Semantic versioning's order of pre-release identifiers: numbers by value and before words,
// words in ASCII order, and a shorter list first when it is a prefix of the other.
std::strong_ordering comparePreRelease(const QStringList& left, const QStringList& right) {
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype index = 0; index < common; ++index) {
        const QString& a = left[index];
        const QString& b = right[index];
        const bool aNumber = isNumeric(a);
        const bool bNumber = isNumeric(b);
        if (aNumber && bNumber) {
            if (a.size() != b.size()) {
                return a.size() <=> b.size();
            }
        } else if (aNumber != bNumber) {
            return aNumber ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (const int order = QString::compare(a, b, Qt::CaseSensitive); order != 0) {
            return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    return left.size() <=> right.size();
}

} // namespace

std::optional<SoftwareVersion> SoftwareVersion::parse(const QString& text, std::int64_t build) {
    static const QRegularExpression shape(QStringLiteral(
        "^([0-9]{1,9}(?:\\.[0-9]{1,9}){0,5})(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?$"));
    if (text.size() > 64 || build < 0) {
        return std::nullopt;
    }
    const QRegularExpressionMatch match = shape.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    SoftwareVersion version;
    version.m_text = text;
    version.m_build = build;
    for (const QString& number : match.captured(1).split(u'.')) {
        version.m_numbers.push_back(number.toLongLong());
    }
    while (version.m_numbers.size() > 1 && version.m_numbers.back() == 0) {
        version.m_numbers.pop_back();
    }
    if (match.hasCaptured(2)) {
        version.m_preRelease = match.captured(2).split(u'.');
    }
    return version;
}

std::strong_ordering SoftwareVersion::compareVersion(const SoftwareVersion& other) const {
    const std::size_t length = std::max(m_numbers.size(), other.m_numbers.size());
    for (std::size_t index = 0; index < length; ++index) {
        const std::int64_t mine = index < m_numbers.size() ? m_numbers[index] : 0;
        const std::int64_t theirs = index < other.m_numbers.size() ? other.m_numbers[index] : 0;
        if (mine != theirs) {
            return mine <=> theirs;
        }
    }
    // A pre-release comes before the release it leads to.
    if (m_preRelease.isEmpty() != other.m_preRelease.isEmpty()) {
        return m_preRelease.isEmpty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return comparePreRelease(m_preRelease, other.m_preRelease);
}

std::strong_ordering SoftwareVersion::operator<=>(const SoftwareVersion& other) const {
    if (const auto order = compareVersion(other); order != std::strong_ordering::equal) {
        return order;
    }
    return m_build <=> other.m_build;
}

bool SoftwareVersion::sameVersion(const SoftwareVersion& other) const {
    return compareVersion(other) == std::strong_ordering::equal;
}

} // namespace vuvo
