#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

// Tests run inside a QCoreApplication, with every user folder in a temporary directory.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox;
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
