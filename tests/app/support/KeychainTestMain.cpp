#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <cstdio>

// Every user folder lies in a temporary directory before Qt starts and the reference backend runs
// in this process. The keychain is the real Secret Service of the session bus that
// with-secret-service.sh starts around this process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox;
    QCoreApplication application(argc, argv);

    if (!::testing::GTEST_FLAG(list_tests) &&
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "No session bus: run these tests through "
                             "tests/app/support/with-secret-service.sh (ctest does).\n");
    }
    // The identity stand-in refuses requests without an API key, as the provider does.
    const vuvo::Configuration::InfoDictionaryOverride configuration(
        vuvo::InfoDictionary{{QStringLiteral("FIREBASE_API_KEY"), QStringLiteral("test-api-key")}});
    return vuvo::testing::runAllTestsWithReferenceBackend();
}
