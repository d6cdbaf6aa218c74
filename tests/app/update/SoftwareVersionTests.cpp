#include "VuvoVuvad/update/SoftwareVersion.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <vector>

namespace vuvo {
namespace {

SoftwareVersion version(const char* text, std::int64_t build = 0) {
    const auto parsed = SoftwareVersion::parse(QString::fromLatin1(text), build);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(*SoftwareVersion::parse(QStringLiteral("0")));
}

TEST(SoftwareVersionTest, ComparesNumberByNumberAndTheBuildBreaksTies) {
    struct Case {
        const char* older;
        std::int64_t olderBuild;
        const char* newer;
        std::int64_t newerBuild;
    };
    const std::vector<Case> cases = {
        {"1.9.0", 0, "1.10.0", 0},
        {"1.0.9", 0, "1.0.10", 0},
        {"0.9", 0, "1.0", 0},
        {"1.2", 0, "1.2.1", 0},
        {"1.2.3", 7, "1.2.3", 8},
        {"1.2.3-beta.2", 0, "1.2.3", 0},
        {"1.2.3-alpha", 0, "1.2.3-beta", 0},
        {"1.2.3-beta.2", 0, "1.2.3-beta.11", 0},
        {"1.2.3-1", 0, "1.2.3-alpha", 0},
        {"1.2.3-beta", 0, "1.2.3-beta.1", 0},
        {"2.0.0-rc.1", 99, "2.0.0", 1},
        {"1.99.99", 999, "2.0.0", 0},
    };
    for (const Case& c : cases) {
        const SoftwareVersion older = version(c.older, c.olderBuild);
        const SoftwareVersion newer = version(c.newer, c.newerBuild);
        EXPECT_LT(older, newer) << c.older << " / " << c.newer;
        EXPECT_GT(newer, older) << c.older << " / " << c.newer;
        EXPECT_FALSE(older == newer) << c.older << " / " << c.newer;
    }
    EXPECT_EQ(version("1.2"), version("1.2.0"));
    EXPECT_EQ(version("1.2.0", 5), version("1.2", 5));
    EXPECT_TRUE(version("1.2.0", 5).sameVersion(version("1.2", 6)));
    EXPECT_FALSE(version("1.2.0", 5) == version("1.2", 6));
}

TEST(SoftwareVersionTest, RefusesWhatIsNoVersion) {
    for (const char* text : {"", "1.", ".1", "1..2", "v1.2", "1.2.3-", "1.2.3-be ta", "1 .2",
                             "1.2.3.4.5.6.7", "1234567890", "1.2.3-beta..1", "١.٢"}) {
        EXPECT_FALSE(SoftwareVersion::parse(QString::fromUtf8(text))) << text;
    }
    EXPECT_FALSE(SoftwareVersion::parse(QStringLiteral("1.0"), -1));
    EXPECT_FALSE(SoftwareVersion::parse(QString(65, u'1')));
}

} // namespace
} // namespace vuvo
