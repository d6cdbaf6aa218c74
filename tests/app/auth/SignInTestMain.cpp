#include "VuvoVuvad/backend/TLSTrust.h"
#include "devserver/DevServer.h"
#include "tests/app/backend/BackendTesting.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>
#include <exception>
#include <sys/stat.h>

// Every user folder, the runtime directory of the single-instance socket included, lies in a
// temporary directory. The reference backend runs in this process, with the identity stand-in
// also on a plain-HTTP emulator port; its CA is trusted the way the application trusts a test
// backend.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    const tern::testing::TemporaryDirectory sandbox;
    const auto setFolder = [&](const char* variable, const char* child) {
        const auto path = sandbox / child;
        std::filesystem::create_directories(path);
        qputenv(variable, QFile::encodeName(QString::fromStdString(path.string())));
        return path;
    };
    setFolder("HOME", "home");
    setFolder("XDG_CONFIG_HOME", "config");
    setFolder("XDG_STATE_HOME", "state");
    setFolder("XDG_CACHE_HOME", "cache");
    setFolder("XDG_DATA_HOME", "data");
    ::chmod(setFolder("XDG_RUNTIME_DIR", "runtime").c_str(), 0700);
    qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
    QStandardPaths::setTestModeEnabled(true);

    QCoreApplication application(argc, argv);

    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }

    vuvo::devserver::DevServer::Options options;
    options.emulatorPort = 0;
    vuvo::devserver::DevServer server(std::move(options));
    try {
        server.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The reference backend did not start: %s\n", error.what());
        return 1;
    }
    qputenv("SSL_CERT_FILE",
            QFile::encodeName(QString::fromStdString(server.caCertificateFile().string())));
    qunsetenv("SSL_CERT_DIR");
    if (vuvo::TLSTrust::installTrustedCertificates() < 1) {
        std::fprintf(stderr, "The reference backend's CA was not added to the trusted ones.\n");
        return 1;
    }
    vuvo::testing::setServer(&server);

    const int result = RUN_ALL_TESTS();
    vuvo::testing::setServer(nullptr);
    return result;
}
