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

using namespace Qt::StringLiterals;
using Configuration::InfoDictionaryOverride;

TEST(InfoValueTest, FallsBackForMissingEmptyAndUnsubstitutedValues) {
    const InfoDictionaryOverride dictionary({
        {u"empty"_s, u""_s},
        {u"spaces"_s, u"   "_s},
        {u"lineBreaks"_s, u"\n\r\n\t "_s},
        {u"unicodeSpaces"_s, u"\u00a0\u2003\u0085"_s},
        {u"unsubstituted"_s, u"$(API_HOST)"_s},
        {u"unsubstitutedInside"_s, u"api.$(DOMAIN).example"_s},
        {u"padded"_s, u"  \tapi.test.example\n"_s},
        {u"paddedUnicode"_s, u"\u00a0Test Name\u2003"_s},
        {u"plain"_s, u"1.4.2"_s},
        {u"innerSpaces"_s, u"Vuvo  Vuvad Test"_s},
        {u"dollarWithoutParenthesis"_s, u"$HOME"_s},
        {u"parenthesisWithoutDollar"_s, u"(beta)"_s},
    });
    struct Case {
        QString key;
        QString expected;
    };
    const QString fallback = u"fallback-value"_s;
    const std::vector<Case> cases = {
        {u"missing"_s, fallback},
        {u"empty"_s, fallback},
        {u"spaces"_s, fallback},
        {u"lineBreaks"_s, fallback},
        {u"unicodeSpaces"_s, fallback},
        {u"unsubstituted"_s, fallback},
        {u"unsubstitutedInside"_s, fallback},
        {u"padded"_s, u"api.test.example"_s},
        {u"paddedUnicode"_s, u"Test Name"_s},
        {u"plain"_s, u"1.4.2"_s},
        {u"innerSpaces"_s, u"Vuvo  Vuvad Test"_s},
        {u"dollarWithoutParenthesis"_s, u"$HOME"_s},
        {u"parenthesisWithoutDollar"_s, u"(beta)"_s},
        {u"PLAIN"_s, fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Configuration::infoValue(c.key, fallback), c.expected) << c.key.toStdString();
    }
    EXPECT_EQ(Configuration::infoValue(u"missing"_s, QString()), QString());
}

TEST(InfoValueTest, OverridesNestAndRestore) {
    const InfoDictionaryOverride outer({{u"key"_s, u"outer"_s}});
    {
        const InfoDictionaryOverride inner({{u"key"_s, u"inner"_s}});
        EXPECT_EQ(Configuration::infoValue(u"key"_s, u"none"_s), u"inner"_s);
    }
    EXPECT_EQ(Configuration::infoValue(u"key"_s, u"none"_s), u"outer"_s);
}

TEST(BaseURLTest, PrefixesTheSchemeToTheConfiguredOrProductionHost) {
    struct Case {
        const char* name;
        InfoDictionary dictionary;
        QString api;
        QString web;
    };
    const QString productionAPI = u"https://"_s + Configuration::productionAPIHost();
    const QString productionWeb = u"https://"_s + Configuration::productionWebHost();
    const std::vector<Case> cases = {
        {"configured",
         {{u"API_HOST"_s, u"api.test.example"_s}, {u"WEB_HOST"_s, u"web.test.example"_s}},
         u"https://api.test.example"_s,
         u"https://web.test.example"_s},
        {"with port and padding",
         {{u"API_HOST"_s, u" 127.0.0.1:8443\n"_s}, {u"WEB_HOST"_s, u"localhost:8444"_s}},
         u"https://127.0.0.1:8443"_s,
         u"https://localhost:8444"_s},
        {"unsubstituted API host, white-space web host",
         {{u"API_HOST"_s, u"$(API_HOST)"_s}, {u"WEB_HOST"_s, u" \t\n"_s}},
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
            {{u"API_HOST"_s, u"api.first.example"_s}, {u"WEB_HOST"_s, u"web.first.example"_s}});
        firstAPI = Configuration::apiBaseURL();
        firstWeb = Configuration::webBaseURL();
    }
    EXPECT_TRUE(firstAPI.startsWith(u"https://"_s)) << firstAPI.toStdString();
    EXPECT_TRUE(firstWeb.startsWith(u"https://"_s)) << firstWeb.toStdString();

    const InfoDictionaryOverride changed(
        {{u"API_HOST"_s, u"api.second.example"_s}, {u"WEB_HOST"_s, u"web.second.example"_s}});
    EXPECT_EQ(Configuration::apiBaseURL(), firstAPI);
    EXPECT_EQ(Configuration::webBaseURL(), firstWeb);
}

TEST(ApplicationIdentifierTest, UsesTheBundleIdentifierOrTheBuildDefault) {
    {
        const InfoDictionaryOverride dictionary({{u"CFBundleIdentifier"_s, u"com.example.test"_s}});
        EXPECT_EQ(Configuration::uncachedApplicationIdentifier(), u"com.example.test"_s);
    }
    {
        const InfoDictionaryOverride dictionary(
            {{u"CFBundleIdentifier"_s, u"$(PRODUCT_BUNDLE_IDENTIFIER)"_s}});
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
        {u"quotes"_s, uR"(say "hi" 'there')"_s},
        {u"backslashes"_s, uR"(C:\temp\new\\x\)"_s},
        {u"lineBreaks"_s, u"line one\nline two\r\n"_s},
        {u"tab"_s, u"tab\there"_s},
        {u"semicolons"_s, u"a;b;;c;"_s},
        {u"cmakeSyntax"_s, u"${NOT_EXPANDED} @NOT_SUBSTITUTED@ $<NOT_A_GENEX> #"_s},
        {u"digitsAfterEscapes"_s, uR"("123"4\567?890)"_s},
        {u"utf8"_s, u"Vúvo Vüvad ✓ 語"_s},
        {u"unsubstituted"_s, u"$(API_HOST)"_s},
        {u"empty"_s, QString()},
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
