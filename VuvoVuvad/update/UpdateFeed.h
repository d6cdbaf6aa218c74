#pragma once

#include "VuvoVuvad/update/SoftwareVersion.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <map>
#include <optional>
#include <vector>

namespace vuvo {

// The update feed: a JSON document listing releases, newest first (docs/UPDATES.md describes
// it). The document is read only after its detached signature has been checked (UpdateCheck),
// and strictly even then: bounded in size and depth, every field of the expected type, every
// package address HTTPS.
class UpdateFeed {
public:
    // One file of a release, for one way of installing.
    struct Package {
        QUrl url;
        qint64 size = 0;
        QByteArray sha256;    // 32 bytes
        QByteArray signature; // the text of its .minisig file
    };

    struct Release {
        SoftwareVersion version;
        QDateTime published;
        QString notes;
        // The oldest GNU C library the release runs on; none: any.
        std::optional<SoftwareVersion> minimumGlibc;
        // By package format: "deb", "tar.gz" (other formats are left out).
        std::map<QString, Package> packages;
    };

    static constexpr qsizetype maximumBytes = 1024 * 1024;
    static constexpr int maximumDepth = 8;
    static constexpr std::size_t maximumReleases = 500;
    static constexpr qsizetype maximumNotesCharacters = 64 * 1024;
    static constexpr qint64 maximumPackageBytes = qint64(1) << 30;

    // Throws FeedError with a sentence saying what is wrong.
    static UpdateFeed parse(QByteArrayView json);

    // What may be offered to a copy of `current` on a system with `glibc`: the highest release
    // above `current` that has a package in `format`, runs on this system and is not the skipped
    // version. Never an older or the same release.
    std::optional<Release> bestUpdate(const SoftwareVersion& current, const SoftwareVersion& glibc,
                                      const QString& format,
                                      const std::optional<SoftwareVersion>& skipped) const;

    const std::vector<Release>& releases() const noexcept { return m_releases; }
    // When the feed itself was published; none for a feed written before feeds said so. It is
    // inside the signed bytes, so a copy replayed by a mirror keeps its old date.
    const std::optional<QDateTime>& published() const noexcept { return m_published; }

private:
    std::vector<Release> m_releases;
    std::optional<QDateTime> m_published;
};

} // namespace vuvo
