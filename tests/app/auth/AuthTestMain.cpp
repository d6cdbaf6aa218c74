#include "VuvoVuvad/app/ConfigurationTesting.h"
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
#include <filesystem>

// The home and XDG folders point into a temporary directory before Qt starts. The reference
// backend runs in this process and its CA is trusted the way the application trusts a test
// backend. The keychain is the real Secret Service of the session bus that with-secret-service.sh
// starts around this process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    const tern::testing::TemporaryDirectory sandbox;
    for (const auto& [variable, child] :
         {std::pair{"HOME", "home"}, std::pair{"XDG_CONFIG_HOME", "config"},
          std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"},
          std::pair{"XDG_DATA_HOME", "data"}}) {
        const auto path = sandbox / child;
        std::filesystem::create_directories(path);
        qputenv(variable, QFile::encodeName(QString::fromStdString(path.string())));
    }
    QStandardPaths::setTestModeEnabled(true);

    QCoreApplication application(argc, argv);

    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "No session bus: run these tests through "
                             "tests/app/auth/with-secret-service.sh (ctest does).\n");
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

    // The identity stand-in refuses requests without an API key, as the provider does.
    const vuvo::Configuration::InfoDictionaryOverride configuration(
        vuvo::InfoDictionary{{QStringLiteral("FIREBASE_API_KEY"), QStringLiteral("test-api-key")}});

    const int result = RUN_ALL_TESTS();
    vuvo::testing::setServer(nullptr);
    return result;
}
