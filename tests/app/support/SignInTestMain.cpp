#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <utility>

// Every user folder, the runtime directory of the single-instance socket included, lies in a
// temporary directory. The reference backend runs in this process, with the identity stand-in
// also on a plain-HTTP emulator port.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox({.runtime = true});
    qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
    QCoreApplication application(argc, argv);

    vuvo::devserver::DevServer::Options options;
    options.emulatorPort = 0;
    return vuvo::testing::runAllTestsWithReferenceBackend(std::move(options));
}
