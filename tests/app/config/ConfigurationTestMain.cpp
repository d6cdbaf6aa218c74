#include "tests/app/support/TestSandbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

// Every user folder lies in a temporary directory before Qt starts, so nothing here can touch the
// real user's files.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vuvo::testing::TestSandbox sandbox;
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
