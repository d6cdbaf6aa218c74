#include "VuvoVuvad/update/UpdateError.h"
#include "VuvoVuvad/update/UpdateFeed.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vuvo {
namespace {

using nlohmann::json;

json package(const std::string& url = "https://updates.test.example/p.tar.gz") {
    return {{"url", url},
            {"size", 1234},
            {"sha256", std::string(64, 'a')},
            {"signature", "untrusted comment: x\n"}};
}

json release(const std::string& version, std::int64_t build = 1) {
    return {{"version", version},
            {"build", build},
            {"published", "2026-12-01T10:00:00Z"},
            {"notes", "## Fixed\n- things"},
            {"packages", {{"tar.gz", package()}, {"deb", package()}}}};
}

QByteArray text(const json& document) {
    return QByteArray::fromStdString(document.dump());
}

std::string refusal(const QByteArray& bytes) {
    try {
        UpdateFeed::parse(bytes);
    } catch (const FeedError& error) {
        return error.description();
    }
    return "read";
}

TEST(UpdateFeedTest, ReadsTheReleasesOfAFeed) {
    json withSystem = release("1.3.0", 9);
    withSystem["minimumSystem"] = {{"glibc", "2.36"}};
    withSystem["packages"]["rpm"] = package();
    const UpdateFeed feed = UpdateFeed::parse(
        text({{"format", 1}, {"releases", {withSystem, release("1.2.0")}}, {"extra", true}}));
    ASSERT_EQ(feed.releases().size(), 2U);
    const UpdateFeed::Release& first = feed.releases()[0];
    EXPECT_EQ(first.version.text(), QStringLiteral("1.3.0"));
    EXPECT_EQ(first.version.build(), 9);
    EXPECT_EQ(first.published, QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(first.notes, QStringLiteral("## Fixed\n- things"));
    ASSERT_TRUE(first.minimumGlibc);
    EXPECT_EQ(first.minimumGlibc->text(), QStringLiteral("2.36"));
    // Formats this agent does not install are left out.
    EXPECT_EQ(first.packages.size(), 2U);
    const UpdateFeed::Package& archive = first.packages.at(QStringLiteral("tar.gz"));
    EXPECT_EQ(archive.url, QUrl(QStringLiteral("https://updates.test.example/p.tar.gz")));
    EXPECT_EQ(archive.size, 1234);
    EXPECT_EQ(archive.sha256, QByteArray(32, char(0xaa)));
    EXPECT_EQ(archive.signature, QByteArray("untrusted comment: x\n"));
}

TEST(UpdateFeedTest, RefusesBadFeedsWithASentence) {
    json deep = json::array();
    for (int level = 0; level < 20; ++level) {
        deep = json::array({deep});
    }
    const auto withRelease = [](json entry) {
        return text({{"format", 1}, {"releases", {entry}}});
    };
    const auto changed = [](const char* key, json value) {
        json entry = release("1.2.0");
        entry[key] = std::move(value);
        return entry;
    };
    const auto withPackage = [](json value) {
        json entry = release("1.2.0");
        entry["packages"]["tar.gz"] = std::move(value);
        return entry;
    };
    json noURL = package();
    noURL.erase("url");
    json bigPackage = package();
    bigPackage["size"] = std::int64_t(1) << 40;
    json shortDigest = package();
    shortDigest["sha256"] = std::string(63, 'a');
    json badDigest = package();
    badDigest["sha256"] = std::string(63, 'a') + "g";
    json noVersion = release("1.2.0");
    noVersion.erase("version");
    struct Case {
        const char* name;
        QByteArray feed;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"not JSON", QByteArray("<html>not a feed</html>"), "The update feed is not JSON."},
        {"truncated", text({{"format", 1}, {"releases", json::array()}}).chopped(1),
         "The update feed is not JSON."},
        {"deeply nested", text({{"format", 1}, {"releases", json::array()}, {"x", deep}}),
         "The update feed nests deeper than a feed does."},
        {"bigger than a feed", QByteArray(UpdateFeed::maximumBytes + 1, ' '),
         "The update feed is larger than 1 MiB."},
        {"an array", QByteArray("[]"), "The update feed is not a JSON object."},
        {"no format", text({{"releases", json::array()}}),
         "The update feed does not say its format."},
        {"other format", text({{"format", 2}, {"releases", json::array()}}),
         "The update feed is in a format this version does not read."},
        {"no releases", text({{"format", 1}}), "The update feed lists no releases."},
        {"releases an object", text({{"format", 1}, {"releases", json::object()}}),
         "The update feed's releases are not a list."},
        {"release not an object", withRelease(1),
         "The update feed has a release that is not an object."},
        {"no version", withRelease(noVersion), "The update feed has a release without a version."},
        {"bad version", withRelease(changed("version", "one")),
         "The update feed has a release version that is not a version number."},
        {"negative build", withRelease(changed("build", -1)),
         "The update feed has a build number that is not a whole number of at least 0."},
        {"bad date", withRelease(changed("published", "yesterday")),
         "The update feed has a publication date that is not an ISO 8601 date."},
        {"feed date not a date",
         text({{"format", 1}, {"published", "last week"}, {"releases", json::array()}}),
         "The update feed's own publication date is not an ISO 8601 date."},
        {"feed date a number",
         text({{"format", 1}, {"published", 20261201}, {"releases", json::array()}}),
         "The update feed's own publication date is not an ISO 8601 date."},
        {"notes a number", withRelease(changed("notes", 5)),
         "The update feed has release notes that are not text of at most 64 KiB."},
        {"bad minimum system", withRelease(changed("minimumSystem", {{"glibc", "new"}})),
         "The update feed has a minimum C library version that is not a version number."},
        {"no URL", withRelease(withPackage(noURL)),
         "The update feed has a package without an address."},
        {"plain HTTP package", withRelease(withPackage(package("http://updates.test.example/p"))),
         "The update feed names a package address that is not HTTPS."},
        {"file package", withRelease(withPackage(package("file:///etc/passwd"))),
         "The update feed names a package address that is not HTTPS."},
        {"capital scheme", withRelease(withPackage(package("HTTPS://updates.test.example/p"))),
         "The update feed names a package address that is not HTTPS."},
        {"other scheme", withRelease(withPackage(package("ftp://updates.test.example/p"))),
         "The update feed names a package address that is not HTTPS."},
        {"huge package", withRelease(withPackage(bigPackage)),
         "The update feed has a package size that is not a positive whole number of at most 1 "
         "GiB."},
        {"short digest", withRelease(withPackage(shortDigest)),
         "The update feed has a SHA-256 digest that is not 64 hexadecimal digits."},
        {"digest not hex", withRelease(withPackage(badDigest)),
         "The update feed has a SHA-256 digest that is not 64 hexadecimal digits."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.feed), c.sentence) << c.name;
    }
}

// The feed's own date is inside the signed bytes; a feed written before feeds carried one still
// reads.
TEST(UpdateFeedTest, ReadsTheFeedsOwnPublicationDateWhenItHasOne) {
    struct Case {
        const char* name;
        json published;
        std::optional<QDateTime> expected;
    };
    const std::vector<Case> cases = {
        {"in UTC", "2026-12-02T08:30:00Z", QDateTime(QDate(2026, 12, 2), QTime(8, 30), Qt::UTC)},
        {"with an offset", "2026-12-02T10:30:00+02:00",
         QDateTime(QDate(2026, 12, 2), QTime(8, 30), Qt::UTC)},
        {"none", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        json document = {{"format", 1}, {"releases", {release("1.2.0")}}};
        if (!c.published.is_null()) {
            document["published"] = c.published;
        }
        const UpdateFeed feed = UpdateFeed::parse(text(document));
        ASSERT_EQ(feed.published().has_value(), c.expected.has_value()) << c.name;
        if (c.expected) {
            EXPECT_EQ(feed.published()->toUTC(), *c.expected) << c.name;
        }
        EXPECT_EQ(feed.releases().size(), 1U) << c.name;
    }
}

TEST(UpdateFeedTest, OffersOnlyANewerReleaseForThisSystemThatWasNotSkipped) {
    json needsNewSystem = release("3.0.0");
    needsNewSystem["minimumSystem"] = {{"glibc", "2.40"}};
    json debOnly = release("2.5.0");
    debOnly["packages"].erase("tar.gz");
    const UpdateFeed feed = UpdateFeed::parse(text(
        {{"format", 1},
         {"releases",
          {needsNewSystem, debOnly, release("2.0.0", 7), release("1.10.0"), release("1.9.0")}}}));
    const auto version = [](const char* text, std::int64_t build = 0) {
        return *SoftwareVersion::parse(QString::fromLatin1(text), build);
    };
    const SoftwareVersion glibc = version("2.36");
    const QString archive = QStringLiteral("tar.gz");
    const auto best = [&](const char* current, std::int64_t build,
                          std::optional<SoftwareVersion> skipped = std::nullopt,
                          QString format = QStringLiteral("tar.gz")) -> QString {
        const auto found = feed.bestUpdate(version(current, build), glibc, format, skipped);
        return found ? found->version.text() + u'/' + QString::number(found->version.build())
                     : QStringLiteral("none");
    };
    EXPECT_EQ(best("1.9.0", 0), QStringLiteral("2.0.0/7"));
    // A newer build of the same version is an update; the same build or an older one is not.
    EXPECT_EQ(best("2.0.0", 6), QStringLiteral("2.0.0/7"));
    EXPECT_EQ(best("2.0.0", 7), QStringLiteral("none"));
    // Never a downgrade.
    EXPECT_EQ(best("2.1.0", 0), QStringLiteral("none"));
    // The skipped version is passed over, an older update is not offered in its place.
    EXPECT_EQ(best("1.9.0", 0, version("2.0.0", 7)), QStringLiteral("1.10.0/1"));
    // The Debian package has a newer release; 3.0.0 needs a newer C library than 2.36.
    EXPECT_EQ(best("1.9.0", 0, std::nullopt, QStringLiteral("deb")), QStringLiteral("2.5.0/1"));
    EXPECT_EQ(
        feed.bestUpdate(version("1.9.0"), version("2.40"), archive, std::nullopt)->version.text(),
        QStringLiteral("3.0.0"));
}

} // namespace
} // namespace vuvo
