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

// The home and XDG folders point into a temporary directory before Qt starts. The reference
// backend runs in this process; its CA reaches the default TLS configuration the way the
// application trusts a test backend: through SSL_CERT_FILE and the same start-up call.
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

    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }

    vuvo::devserver::DevServer server(vuvo::devserver::DevServer::Options{});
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
