// The installers on their own: the Debian package's command line, archives that try to leave
// their folder, and how this copy's installation is told.
#include "VuvoVuvad/update/UpdateError.h"
#include "VuvoVuvad/update/UpdateInstaller.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/EnvironmentOverride.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <filesystem>
#include <optional>

namespace vuvo::testing {
namespace {

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

TEST(UpdateInstallerTest, InstallsTheDebianPackageWithPkexecAndAnArgumentVector) {
    if (QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("apt-get")).isEmpty()) {
        GTEST_SKIP() << "pkexec or apt-get is not installed";
    }
    QString program;
    QStringList arguments;
    QString folder;
    int answer = 0;
    UpdateInstaller installer(Installation{Installation::Kind::debianPackage, {}},
                              [&](QString p, QStringList a, QString f) -> QCoro::Task<int> {
                                  program = p;
                                  arguments = a;
                                  folder = f;
                                  co_return answer;
                              });
    const QString file = QStringLiteral("/tmp/private folder/vuvovuvad_2.0.0_amd64.deb");
    EXPECT_EQ(await(installer.install(file, QStringLiteral("2.0.0"))),
              QStringLiteral("/usr/bin/vuvovuvad"));
    EXPECT_EQ(QFileInfo(program).fileName(), QStringLiteral("pkexec"));
    EXPECT_EQ(arguments, (QStringList{QStandardPaths::findExecutable(QStringLiteral("apt-get")),
                                      QStringLiteral("install"), QStringLiteral("--yes"), file}));
    EXPECT_EQ(folder, QStringLiteral("/tmp/private folder"));

    answer = 126;
    const auto refused = failureOf<InstallError>(installer.install(file, QStringLiteral("2.0.0")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description(),
              "The update was not installed: permission to install it was not given.");
}

// Writes an executable shell script.
void writeScript(const std::filesystem::path& path, const char* text) {
    QFile script(qpath(path));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(text);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// pkexec starts the program in the home folder of the user it runs it as, not in the folder it
// was started in: the package must reach apt-get by a path that holds from anywhere.
TEST(UpdateInstallerTest, NamesThePackageToAptGetByAPathThatHoldsInPkexecsFolder) {
    const tern::testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "download");
    writeScript(folder / "bin" / "pkexec", "#!/bin/sh\ncd / || exit 127\nexec \"$@\"\n");
    // Fails as apt-get does when the file it is given is not there; notes the one it installed.
    writeScript(folder / "bin" / "apt-get",
                "#!/bin/sh\nfor last; do :; done\n[ -f \"$last\" ] || exit 100\n"
                "printf '%s' \"$last\" >\"$(dirname \"$0\")/installed\"\n");
    const QString package = qpath(folder / "download" / "vuvovuvad_2.0.0_amd64.deb");
    QFile deb(package);
    ASSERT_TRUE(deb.open(QIODevice::WriteOnly));
    deb.close();
    std::optional<EnvironmentOverride> path(
        std::in_place, "PATH", QFile::encodeName(qpath(folder / "bin")) + ':' + qgetenv("PATH"));
    UpdateInstaller installer(Installation{Installation::Kind::debianPackage, {}});
    const TaskOutcome<QString> outcome =
        awaitOutcome(installer.install(package, QStringLiteral("2.0.0")));
    path.reset();
    EXPECT_FALSE(outcome.error) << "apt-get did not find the package";
    EXPECT_EQ(outcome.value, std::optional<QString>(QStringLiteral("/usr/bin/vuvovuvad")));
    QFile installed(qpath(folder / "bin" / "installed"));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(installed.readAll()), package);
}

TEST(UpdateInstallerTest, RefusesAnArchiveWithFilesOutsideItsVersionsFolder) {
    const tern::testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "lib" / "1.0.0" / "bin");
    std::filesystem::create_symlink("1.0.0", folder / "lib" / "current");
    std::filesystem::create_directories(folder / "src" / "other" / "bin");
    QFile file(qpath(folder / "src" / "other" / "bin" / "vuvovuvad"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("tar"),
                          {QStringLiteral("-czf"), qpath(folder / "p.tar.gz"), QStringLiteral("-C"),
                           qpath(folder / "src"), QStringLiteral("other")}),
        0);
    UpdateInstaller installer(Installation{Installation::Kind::perUser, qpath(folder / "lib")});
    const auto error = failureOf<InstallError>(
        installer.install(qpath(folder / "p.tar.gz"), QStringLiteral("2.0.0")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The update's archive holds files outside its version's "
                                    "folder, so it was not installed.");
    EXPECT_EQ(QFileInfo(qpath(folder / "lib" / "current")).symLinkTarget(),
              qpath(folder / "lib" / "1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(qpath(folder / "lib" / "2.0.0.partial")));
    EXPECT_FALSE(QFileInfo::exists(qpath(folder / "lib" / "2.0.0")));
}

TEST(InstallationTest, TellsAPerUserInstallAPackageAndABuildFolderApart) {
    const QString home = QStringLiteral("/home/someone");
    const auto owned = [](const QString&) { return true; };
    const auto notOwned = [](const QString&) { return false; };
    struct Case {
        const char* name;
        QString executable;
        Installation::PackageQuery query;
        Installation::Kind kind;
    };
    const std::vector<Case> cases = {
        {"per-user", home + QStringLiteral("/.local/lib/vuvovuvad/1.2.0/bin/vuvovuvad"), owned,
         Installation::Kind::perUser},
        {"partial folder",
         home + QStringLiteral("/.local/lib/vuvovuvad/1.2.0.partial/bin/vuvovuvad"), owned,
         Installation::Kind::none},
        {"other name", home + QStringLiteral("/.local/lib/vuvovuvad/1.2.0/bin/other"), owned,
         Installation::Kind::none},
        {"deeper", home + QStringLiteral("/.local/lib/vuvovuvad/x/1.2.0/bin/vuvovuvad"), owned,
         Installation::Kind::none},
        {"package", QStringLiteral("/usr/bin/vuvovuvad"), owned, Installation::Kind::debianPackage},
        {"not the package's", QStringLiteral("/usr/bin/vuvovuvad"), notOwned,
         Installation::Kind::none},
        {"build folder", QStringLiteral("/work/build/default/VuvoVuvad/vuvovuvad"), owned,
         Installation::Kind::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Installation::detect(c.executable, home, c.query).kind, c.kind) << c.name;
    }
    EXPECT_EQ(Installation::detect(cases[0].executable, home, owned).root,
              home + QStringLiteral("/.local/lib/vuvovuvad"));
    EXPECT_EQ(Installation{}.packageFormat(), QString());
    EXPECT_FALSE(Installation{}.cannotInstallReason().isEmpty());
}

} // namespace
} // namespace vuvo::testing
