#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

// Every user folder lies in a temporary directory before Qt starts; the reference backend runs in
// this process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox;
    QCoreApplication application(argc, argv);
    return vuvo::testing::runAllTestsWithReferenceBackend();
}
