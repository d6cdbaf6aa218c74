#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/config/InfoDictionary.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QString>
#include <vector>

namespace vuvo {

// Written by CMake from the values in this folder's CMakeLists.txt.
const InfoDictionary& trickyInfoDictionary();

namespace {

using Configuration::InfoDictionaryOverride;

TEST(InfoValueTest, FallsBackForMissingEmptyAndUnsubstitutedValues) {
    const InfoDictionaryOverride dictionary({
        {QStringLiteral("empty"), QStringLiteral("")},
        {QStringLiteral("spaces"), QStringLiteral("   ")},
        {QStringLiteral("lineBreaks"), QStringLiteral("\n\r\n\t ")},
        {QStringLiteral("unicodeSpaces"), QStringLiteral("\u00a0\u2003\u0085")},
        {QStringLiteral("unsubstituted"), QStringLiteral("$(API_HOST)")},
        {QStringLiteral("unsubstitutedInside"), QStringLiteral("api.$(DOMAIN).example")},
        {QStringLiteral("padded"), QStringLiteral("  \tapi.test.example\n")},
        {QStringLiteral("paddedUnicode"), QStringLiteral("\u00a0Test Name\u2003")},
        {QStringLiteral("plain"), QStringLiteral("1.4.2")},
        {QStringLiteral("innerSpaces"), QStringLiteral("Vuvo  Vuvad Test")},
        {QStringLiteral("dollarWithoutParenthesis"), QStringLiteral("$HOME")},
        {QStringLiteral("parenthesisWithoutDollar"), QStringLiteral("(beta)")},
    });
    struct Case {
        QString key;
        QString expected;
    };
    const QString fallback = QStringLiteral("fallback-value");
    const std::vector<Case> cases = {
        {QStringLiteral("missing"), fallback},
        {QStringLiteral("empty"), fallback},
        {QStringLiteral("spaces"), fallback},
        {QStringLiteral("lineBreaks"), fallback},
        {QStringLiteral("unicodeSpaces"), fallback},
        {QStringLiteral("unsubstituted"), fallback},
        {QStringLiteral("unsubstitutedInside"), fallback},
        {QStringLiteral("padded"), QStringLiteral("api.test.example")},
        {QStringLiteral("paddedUnicode"), QStringLiteral("Test Name")},
        {QStringLiteral("plain"), QStringLiteral("1.4.2")},
        {QStringLiteral("innerSpaces"), QStringLiteral("Vuvo  Vuvad Test")},
        {QStringLiteral("dollarWithoutParenthesis"), QStringLiteral("$HOME")},
        {QStringLiteral("parenthesisWithoutDollar"), QStringLiteral("(beta)")},
        {QStringLiteral("PLAIN"), fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Configuration::infoValue(c.key, fallback), c.expected) << c.key.toStdString();
    }
    EXPECT_EQ(Configuration::infoValue(QStringLiteral("missing"), QString()), QString());
}

TEST(InfoValueTest, OverridesNestAndRestore) {
    const InfoDictionaryOverride outer({{QStringLiteral("key"), QStringLiteral("outer")}});
    {
        const InfoDictionaryOverride inner({{QStringLiteral("key"), QStringLiteral("inner")}});
        EXPECT_EQ(Configuration::infoValue(QStringLiteral("key"), QStringLiteral("none")),
                  QStringLiteral("inner"));
    }
    EXPECT_EQ(Configuration::infoValue(QStringLiteral("key"), QStringLiteral("none")),
              QStringLiteral("outer"));
}

TEST(BaseURLTest, PrefixesTheSchemeToTheConfiguredOrProductionHost) {
    struct Case {
        const char* name;
        InfoDictionary dictionary;
        QString api;
        QString web;
    };
    const QString productionAPI = QStringLiteral("https://") + Configuration::productionAPIHost();
    const QString productionWeb = QStringLiteral("https://") + Configuration::productionWebHost();
    const std::vector<Case> cases = {
        {"configured",
         {{QStringLiteral("API_HOST"), QStringLiteral("api.test.example")},
          {QStringLiteral("WEB_HOST"), QStringLiteral("web.test.example")}},
         QStringLiteral("https://api.test.example"),
         QStringLiteral("https://web.test.example")},
        {"with port and padding",
         {{QStringLiteral("API_HOST"), QStringLiteral(" 127.0.0.1:8443\n")},
          {QStringLiteral("WEB_HOST"), QStringLiteral("localhost:8444")}},
         QStringLiteral("https://127.0.0.1:8443"),
         QStringLiteral("https://localhost:8444")},
        {"unsubstituted API host, white-space web host",
         {{QStringLiteral("API_HOST"), QStringLiteral("$(API_HOST)")},
          {QStringLiteral("WEB_HOST"), QStringLiteral(" \t\n")}},
         productionAPI,
         productionWeb},
        {"missing", {}, productionAPI, productionWeb},
    };
    for (const Case& c : cases) {
        const InfoDictionaryOverride dictionary(c.dictionary);
        EXPECT_EQ(Configuration::uncachedAPIBaseURL(), c.api) << c.name;
        EXPECT_EQ(Configuration::uncachedWebBaseURL(), c.web) << c.name;
    }
}

TEST(BaseURLTest, IsFixedOnFirstUse) {
    QString firstAPI;
    QString firstWeb;
    {
        const InfoDictionaryOverride dictionary(
            {{QStringLiteral("API_HOST"), QStringLiteral("api.first.example")},
             {QStringLiteral("WEB_HOST"), QStringLiteral("web.first.example")}});
        firstAPI = Configuration::apiBaseURL();
        firstWeb = Configuration::webBaseURL();
    }
    EXPECT_TRUE(firstAPI.startsWith(QStringLiteral("https://"))) << firstAPI.toStdString();
    EXPECT_TRUE(firstWeb.startsWith(QStringLiteral("https://"))) << firstWeb.toStdString();

    const InfoDictionaryOverride changed(
        {{QStringLiteral("API_HOST"), QStringLiteral("api.second.example")},
         {QStringLiteral("WEB_HOST"), QStringLiteral("web.second.example")}});
    EXPECT_EQ(Configuration::apiBaseURL(), firstAPI);
    EXPECT_EQ(Configuration::webBaseURL(), firstWeb);
}

TEST(ApplicationIdentifierTest, UsesTheBundleIdentifierOrTheBuildDefault) {
    {
        const InfoDictionaryOverride dictionary(
            {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.example.test")}});
        EXPECT_EQ(Configuration::uncachedApplicationIdentifier(),
                  QStringLiteral("com.example.test"));
    }
    {
        const InfoDictionaryOverride dictionary({{QStringLiteral("CFBundleIdentifier"),
                                                  QStringLiteral("$(PRODUCT_BUNDLE_IDENTIFIER)")}});
        EXPECT_EQ(Configuration::uncachedApplicationIdentifier(),
                  Configuration::defaultApplicationIdentifier());
    }
    EXPECT_FALSE(Configuration::defaultApplicationIdentifier().isEmpty());
    EXPECT_EQ(Configuration::applicationIdentifier(), Configuration::applicationIdentifier());
}

TEST(BuiltInInfoDictionaryTest, HoldsEveryKeyAndTheDerivedDefaults) {
    const InfoDictionary& dictionary = builtInInfoDictionary();
    using namespace Configuration::Keys;
    for (const QLatin1StringView key :
         {apiHost, webHost, firebaseAPIKey, displayName, shortVersion, buildVersion, updateFeedURL,
          updateSigningPublicKey, bundleIdentifier}) {
        EXPECT_TRUE(dictionary.contains(QString(key))) << key.data();
    }
    EXPECT_EQ(dictionary.size(), 9);
    // Filled in by the build even when the cache variables are empty.
    EXPECT_FALSE(dictionary.value(QString(shortVersion)).isEmpty());
    EXPECT_FALSE(dictionary.value(QString(bundleIdentifier)).isEmpty());
    EXPECT_FALSE(Configuration::productionAPIHost().isEmpty());
    EXPECT_FALSE(Configuration::productionWebHost().isEmpty());
}

TEST(InfoDictionaryGeneratorTest, CarriesAwkwardValuesIntact) {
    struct Case {
        QString key;
        QString expected;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("quotes"), QStringLiteral(R"(say "hi" 'there')")},
        {QStringLiteral("backslashes"), QStringLiteral(R"(C:\temp\new\\x\)")},
        {QStringLiteral("lineBreaks"), QStringLiteral("line one\nline two\r\n")},
        {QStringLiteral("tab"), QStringLiteral("tab\there")},
        {QStringLiteral("semicolons"), QStringLiteral("a;b;;c;")},
        {QStringLiteral("cmakeSyntax"),
         QStringLiteral("${NOT_EXPANDED} @NOT_SUBSTITUTED@ $<NOT_A_GENEX> #")},
        {QStringLiteral("digitsAfterEscapes"), QStringLiteral(R"("123"4\567?890)")},
        {QStringLiteral("utf8"), QStringLiteral("Vúvo Vüvad ✓ 語")},
        {QStringLiteral("unsubstituted"), QStringLiteral("$(API_HOST)")},
        {QStringLiteral("empty"), QString()},
    };
    const InfoDictionary& dictionary = trickyInfoDictionary();
    EXPECT_EQ(dictionary.size(), static_cast<qsizetype>(cases.size()));
    for (const Case& c : cases) {
        ASSERT_TRUE(dictionary.contains(c.key)) << c.key.toStdString();
        EXPECT_EQ(dictionary.value(c.key), c.expected) << c.key.toStdString();
    }
}

} // namespace
} // namespace vuvo
