#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/sqlite/SQLiteError.h"
#include "core/support/Error.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace vuvo {
namespace {

// An error of ours whose what() says something else: the description is what counts.
class OverridingError : public tern::Error {
public:
    OverridingError()
        : Error("The card wall could not be read.") {}
    const char* what() const noexcept override { return "overriding error"; }
};

// A foreign exception type with nothing to say.
class SilentError : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// Not a std::exception at all.
struct NotAnException {
    int code = 7;
};

struct Case {
    std::string name;
    std::function<void()> raise;
    QString expected;
};

void PrintTo(const Case& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

std::exception_ptr captured(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

const QString unknown = QStringLiteral("An unknown error occurred.");

const std::vector<Case> cases = {
    {"ourError", [] { throw tern::Error("The keychain item could not be read: locked."); },
     QStringLiteral("The keychain item could not be read: locked.")},
    {"ourSubclass", [] { throw tern::SQLiteError::step("disk I/O error"); },
     QStringLiteral("sqlite step failed: disk I/O error")},
    {"ourSubclassOverridingWhat", [] { throw OverridingError(); },
     QStringLiteral("The card wall could not be read.")},
    {"ourErrorWithoutDescription", [] { throw tern::FileSystemError(""); }, unknown},
    {"runtimeError", [] { throw std::runtime_error("The drill's backend did not start."); },
     QStringLiteral("The drill's backend did not start.")},
    {"runtimeErrorInUtf8", [] { throw std::runtime_error("Das Adressbuch fehlt: Übergabe."); },
     QStringLiteral("Das Adressbuch fehlt: \u00dcbergabe.")},
    {"badAlloc", [] { throw std::bad_alloc(); }, QStringLiteral("std::bad_alloc")},
    {"foreignWithEmptyWhat", [] { throw SilentError(); }, unknown},
};

class ErrorDescriptionTest : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorDescriptionTest, DescribesTheCaughtException) {
    const Case& testCase = GetParam();
    try {
        testCase.raise();
        FAIL() << "nothing was thrown";
    } catch (const std::exception& error) {
        EXPECT_EQ(describe(error), testCase.expected);
    }
}

TEST_P(ErrorDescriptionTest, DescribesTheCapturedException) {
    const Case& testCase = GetParam();
    EXPECT_EQ(describe(captured(testCase.raise)), testCase.expected);
}

INSTANTIATE_TEST_SUITE_P(ErrorDescription, ErrorDescriptionTest, ::testing::ValuesIn(cases),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(ErrorDescriptionOfOthers, AnythingElseIsOneFixedSentence) {
    const std::vector<std::pair<std::string, std::exception_ptr>> others = {
        {"int", captured([] { throw 42; })},
        {"struct", captured([] { throw NotAnException{}; })},
        {"string", captured([] { throw std::string("not a std::exception"); })},
        {"empty pointer", std::exception_ptr()},
    };
    for (const auto& [name, error] : others) {
        EXPECT_EQ(describe(error), unknown) << name;
    }
}

} // namespace
} // namespace vuvo
