#include "tests/app/support/UpdateTesting.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

namespace vuvo::testing {

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

std::string makePackage(const tern::testing::TemporaryDirectory& folder, const std::string& version,
                        qint64 paddingBytes) {
    const std::filesystem::path top = folder / ("vuvovuvad-" + version);
    std::filesystem::create_directories(top / "bin");
    {
        QFile script(qpath(top / "bin" / "vuvovuvad"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QByteArray::fromStdString("#!/bin/sh\necho vuvovuvad " + version + "\n"));
    }
    std::filesystem::permissions(top / "bin" / "vuvovuvad", std::filesystem::perms::owner_all);
    if (paddingBytes > 0) {
        std::filesystem::create_directories(top / "share");
        QByteArray noise(paddingBytes, Qt::Uninitialized);
        // Seeded, so that the package is the same size from run to run.
        QRandomGenerator generator(20261219);
        for (char& byte : noise) {
            byte = char(generator.bounded(256));
        }
        QFile padding(qpath(top / "share" / "padding"));
        EXPECT_TRUE(padding.open(QIODevice::WriteOnly));
        padding.write(noise);
    }
    const std::filesystem::path archive = folder / "package.tar.gz";
    EXPECT_EQ(QProcess::execute(QStringLiteral("tar"),
                                {QStringLiteral("-czf"), qpath(archive), QStringLiteral("-C"),
                                 qpath(folder.path()), qpath(top.filename())}),
              0);
    QFile file(qpath(archive));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll().toStdString();
}

devserver::UpdateFeedServer::Release feedRelease(const std::string& version,
                                                 const std::string& package) {
    devserver::UpdateFeedServer::Release release;
    release.version = version;
    release.build = 20;
    release.packages["tar.gz"] = package;
    return release;
}

void makePerUserInstall(const std::filesystem::path& home, const std::string& version) {
    std::filesystem::create_directories(home / ".local/lib/vuvovuvad" / version / "bin");
    std::filesystem::create_symlink(version, home / ".local/lib/vuvovuvad" / "current");
}

UpdateController::Services perUserServices(const std::filesystem::path& home,
                                           QNetworkAccessManager& network, tern::Defaults& settings,
                                           int& relaunches) {
    using namespace std::chrono_literals;
    UpdateController::Services services;
    services.network = &network;
    services.settings = &settings;
    services.installation =
        Installation{Installation::Kind::perUser, qpath(home / ".local/lib/vuvovuvad")};
    services.currentVersion = SoftwareVersion::parse(QStringLiteral("1.0.0"), 10);
    services.systemGlibc = SoftwareVersion::parse(QStringLiteral("2.36"));
    services.downloadFolder = qpath(home / "downloads");
    services.relaunch = [&relaunches] { ++relaunches; };
    services.limits.feed = 5s;
    services.limits.package = 5s;
    return services;
}

} // namespace vuvo::testing
