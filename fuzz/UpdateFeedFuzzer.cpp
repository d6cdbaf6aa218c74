// Feeds arbitrary bytes to the update feed's reader, as a server could send them once their
// signature holds. None may crash; bytes that are no feed are refused with FeedError and a
// sentence only, and a feed that reads offers nothing older than the version it is asked about.
#include "VuvoVuvad/update/UpdateFeed.h"
#include "fuzz/UpdateFuzzing.h"

using vuvo::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes = vuvo::fuzzing::bytesOf(data, size);
    try {
        const vuvo::UpdateFeed feed = vuvo::UpdateFeed::parse(bytes);
        const auto current = *vuvo::SoftwareVersion::parse(QStringLiteral("1.2.3"), 4);
        const auto glibc = *vuvo::SoftwareVersion::parse(QStringLiteral("2.36"));
        for (const char* format : {"tar.gz", "deb"}) {
            const auto best =
                feed.bestUpdate(current, glibc, QString::fromLatin1(format), std::nullopt);
            if (best) {
                require(current < best->version);
                require(best->packages.contains(QString::fromLatin1(format)));
                const auto& package = best->packages.at(QString::fromLatin1(format));
                require(package.url.scheme() == QStringLiteral("https"));
                require(package.sha256.size() == 32 && package.size > 0);
            }
        }
    } catch (const vuvo::FeedError& error) {
        vuvo::fuzzing::requireSentence(error);
    }
    return 0;
}
