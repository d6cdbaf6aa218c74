#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

// The home and XDG folders point into a temporary directory before Qt starts, so nothing here can
// touch the real user's files.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    const tern::testing::TemporaryDirectory sandbox;
    const auto setFolder = [&](const char* variable, const char* child) {
        const auto path = sandbox / child;
        std::filesystem::create_directories(path);
        qputenv(variable, QFile::encodeName(QString::fromStdString(path.string())));
    };
    setFolder("HOME", "home");
    setFolder("XDG_CONFIG_HOME", "config");
    setFolder("XDG_STATE_HOME", "state");
    setFolder("XDG_CACHE_HOME", "cache");
    setFolder("XDG_DATA_HOME", "data");
    QStandardPaths::setTestModeEnabled(true);

    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
