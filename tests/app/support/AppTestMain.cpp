#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <cstdlib>

// Tests run inside a QCoreApplication, with every user folder in a temporary directory.
int main(int argc, char** argv) {
    const tern::testing::TemporaryDirectory home;
    for (const auto& [variable, folder] :
         {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "config"},
          std::pair{"XDG_STATE_HOME", "state"}}) {
        ::setenv(variable, (home.path() / folder).c_str(), 1);
    }
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
