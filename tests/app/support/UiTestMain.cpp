#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QApplication>

// The views' tests run inside a QApplication, with every user folder in a temporary directory.
// Without a display they use the offscreen platform, which renders widgets into memory. Built
// with VUVO_UI_TESTS_WITH_BACKEND (the `uibackend` main), the reference backend also runs in this
// process, for views over a model that scans and signs in.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
#ifdef VUVO_UI_TESTS_WITH_BACKEND
    return vuvo::testing::runAllTestsWithReferenceBackend();
#else
    return RUN_ALL_TESTS();
#endif
}
