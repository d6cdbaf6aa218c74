#include "core/account/SignInFailure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tern::SignInFailure;

struct CallbackCase {
    const char* name;
    std::string text;
    // Empty: the case is noAccount; otherwise `other` carrying exactly this text.
    std::optional<std::string> otherText;
};

class SignInFailureCallbackTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(SignInFailureCallbackTest, ReadsTheSitesErrorText) {
    const CallbackCase& c = GetParam();
    const SignInFailure failure = SignInFailure::callbackError(c.text);
    if (!c.otherText) {
        EXPECT_EQ(failure, SignInFailure::noAccount());
        EXPECT_EQ(failure.kind(), SignInFailure::Kind::noAccount);
        EXPECT_EQ(failure.message(), "That sign-in has no Vuvo Vuvad account.");
    } else {
        EXPECT_EQ(failure, SignInFailure::other(*c.otherText));
        EXPECT_EQ(failure.kind(), SignInFailure::Kind::other);
        EXPECT_EQ(failure.text(), *c.otherText);
        EXPECT_EQ(failure.message(), *c.otherText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SignInFailureCallbackTest,
    ::testing::Values(CallbackCase{"Exact", "no_account", std::nullopt},
                      CallbackCase{"PaddedWithSpaces", "  no_account  ", std::nullopt},
                      CallbackCase{"TrailingNewline", "no_account\n", std::nullopt},
                      CallbackCase{"TabsAndCarriageReturn", "\t\r\nno_account\r\n", std::nullopt},
                      // NO-BREAK SPACE and LINE SEPARATOR are white space too.
                      CallbackCase{"UnicodeWhiteSpace", "\u00A0no_account\u2028", std::nullopt},
                      // Case-sensitive; the text is kept as received, untrimmed.
                      CallbackCase{"Capitals", "NO_ACCOUNT", std::string("NO_ACCOUNT")},
                      CallbackCase{"CapitalsPadded", " NO_ACCOUNT\n", std::string(" NO_ACCOUNT\n")},
                      CallbackCase{"InnerSpace", "no _account", std::string("no _account")},
                      CallbackCase{"Longer", "no_accounts", std::string("no_accounts")},
                      CallbackCase{"OtherCode", "access_denied", std::string("access_denied")},
                      CallbackCase{"Empty", "", std::string()},
                      CallbackCase{"OnlyWhiteSpace", " \n", std::string(" \n")},
                      // Ill-formed UTF-8 is neither trimmed away nor mistaken for the code.
                      CallbackCase{"IllFormedBytes", "\xFFno_account",
                                   std::string("\xFFno_account")}),
    [](const ::testing::TestParamInfo<CallbackCase>& param) { return param.param.name; });

TEST(SignInFailureTest, EqualityComparesCaseAndText) {
    EXPECT_EQ(SignInFailure::noAccount(), SignInFailure::noAccount());
    EXPECT_EQ(SignInFailure::other("x"), SignInFailure::other("x"));
    EXPECT_NE(SignInFailure::other("x"), SignInFailure::other("y"));
    // An `other` that carries the code's text is still not `noAccount`.
    EXPECT_NE(SignInFailure::other("no_account"), SignInFailure::noAccount());
    EXPECT_NE(SignInFailure::other(""), SignInFailure::noAccount());
    EXPECT_EQ(SignInFailure::noAccountCode, "no_account");
}

} // namespace
