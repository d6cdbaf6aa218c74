#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QApplication>

// The views over a model that talks to the reference backend: a QApplication (offscreen without a
// display), every user folder in a temporary directory, the reference backend in this process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    return vuvo::testing::runAllTestsWithReferenceBackend();
}
