// The update window over a real updater service: what it says and which buttons it offers. The
// found-update state runs against the reference backend's signed feed and packages, and installs
// into a per-user install in a temporary home (or hands a Debian package to a recording runner).
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/ui/update/UpdateWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/UpdateTesting.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using devserver::UpdateFeedServer;
using Phase = UpdateController::Phase;
using namespace std::chrono_literals;

template <typename Condition>
bool processEventsUntil(Condition done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = QDateTime::currentDateTimeUtc().addMSecs(limit.count());
    while (!done() && QDateTime::currentDateTimeUtc() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

QStringList visibleButtons(const QWidget& window) {
    QStringList texts;
    for (const QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->isVisibleTo(&window)) {
            texts << button->text();
        }
    }
    texts.sort();
    return texts;
}

// What a screen reader reads for the widget.
QString accessibleName(QWidget& widget) {
    QAccessibleInterface* const accessible = QAccessible::queryAccessibleInterface(&widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

QStringList entriesOf(const std::filesystem::path& folder) {
    return QDir(qpath(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
}

TEST(UpdateWindowTest, SaysWhyACheckFailedAndOffersOnlyClose) {
    const Configuration::InfoDictionaryOverride dictionary({
        {QString(Configuration::Keys::updateSigningPublicKey),
         QStringLiteral("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")},
        {QString(Configuration::Keys::updateFeedURL),
         QStringLiteral("https://updates.test.example/feed.json")},
    });
    UpdaterService service;
    UpdateWindow window(service);
    service.checkForUpdates();
    ASSERT_TRUE(processEventsUntil(
        [&] { return service.controller()->phase() == UpdateController::Phase::failed; }));
    EXPECT_EQ(window.headlineText(), QStringLiteral("Could not check for updates."));
    EXPECT_EQ(window.detailText(),
              QStringLiteral("This copy has no network access to check for updates with."));
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Close")});
}

TEST(UpdateWindowTest, SaysThatThisBuildDoesNotUpdateItselfWithoutAController) {
    const Configuration::InfoDictionaryOverride dictionary({});
    UpdaterService service;
    const UpdateWindow window(service);
    EXPECT_EQ(window.headlineText(), QStringLiteral("Could not check for updates."));
    EXPECT_EQ(window.detailText(), QStringLiteral("This build does not update itself."));
}

// About 3 MiB of bytes that do not compress: the window shows the package as "3.0 MB".
constexpr qint64 paddingBytes = 3 * 1024 * 1024;

// The window as the settings window's "Check for updates…" opens it, over a service that checks
// the reference backend on the virtual clock, installed as 1.0.0 in a per-user install.
class UpdateWindowFoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().updates().reset();
        server().clearFaults();
        server().clearReceived();
        m_package = makePackage(m_packages, "2.0.0", paddingBytes);
        server().updates().setReleases({newRelease("2.0.0")});
        makePerUserInstall(m_home.path(), "1.0.0");
        m_dictionary.emplace(InfoDictionary{
            {QString(Configuration::Keys::updateSigningPublicKey),
             toQString(server().updates().publicKeyBase64())},
            {QString(Configuration::Keys::updateFeedURL), toQString(server().updateFeedURL())},
        });
        m_name = Configuration::displayName();
    }

    void TearDown() override {
        m_window.reset();
        m_service.reset();
        // The cancelled schedule resumes from the event loop and ends.
        QApplication::processEvents();
        QApplication::processEvents();
    }

    UpdateFeedServer::Release newRelease(const std::string& version) const {
        UpdateFeedServer::Release release = feedRelease(version, m_package);
        release.notes = "## Fixed\n- Replies reach the right conversation.\n";
        return release;
    }

    UpdateController::Services services() {
        UpdateController::Services services =
            perUserServices(m_home.path(), m_network, m_settings, m_relaunches);
        services.clock = &m_clock;
        services.randomDelay = [] { return Clock::Duration(10min); };
        return services;
    }

    // A running copy: the service, and the window its request shows.
    UpdateWindow& start(UpdateController::Services with) {
        m_window.reset();
        m_service.reset();
        QApplication::processEvents();
        m_service = std::make_unique<UpdaterService>(std::move(with));
        m_window = std::make_unique<UpdateWindow>(*m_service);
        QObject::connect(m_service.get(), &UpdaterService::updateInterfaceRequested, m_window.get(),
                         &QWidget::show);
        return *m_window;
    }

    UpdateWindow& start() { return start(services()); }

    UpdateController& controller() { return *m_service->controller(); }

    // "Check for updates…": the window opens and shows what the check found.
    Phase checkFromSettings() {
        m_service->checkForUpdates();
        EXPECT_TRUE(m_window->isVisible());
        processEventsUntil([&] { return controller().phase() != Phase::checking; });
        return controller().phase();
    }

    template <typename Widget>
    Widget& child(const char* name) {
        auto* found = m_window->findChild<Widget*>(QString::fromLatin1(name));
        if (!found) {
            ADD_FAILURE() << "the update window has no " << name;
            throw std::runtime_error("missing widget");
        }
        return *found;
    }

    QPushButton& button(const char* name) { return child<QPushButton>(name); }

    Phase installAndWait() {
        button("install").click();
        processEventsUntil([&] {
            return controller().phase() != Phase::downloading &&
                   controller().phase() != Phase::installing;
        });
        return controller().phase();
    }

    QString currentVersionFolder() const {
        return QFileInfo(QFileInfo(qpath(m_home / ".local/lib/vuvovuvad/current")).symLinkTarget())
            .fileName();
    }

    QStringList downloadedFiles() const {
        QStringList files;
        std::filesystem::create_directories(m_home / "downloads");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 m_home / "downloads",
                 std::filesystem::directory_options::skip_permission_denied)) {
            if (entry.is_regular_file()) {
                files << qpath(entry.path());
            }
        }
        return files;
    }

    // The running version stays, with nothing beside it and nothing downloaded.
    void expectNothingInstalled(const char* name) {
        EXPECT_EQ(currentVersionFolder(), QStringLiteral("1.0.0")) << name;
        EXPECT_EQ(entriesOf(m_home / ".local/lib/vuvovuvad"),
                  (QStringList{QStringLiteral("1.0.0"), QStringLiteral("current")}))
            << name;
        EXPECT_EQ(downloadedFiles(), QStringList()) << name;
        EXPECT_EQ(m_relaunches, 0) << name;
    }

    QString available(const char* version) const {
        return QStringLiteral("%1 %2 is available.").arg(m_name, QString::fromLatin1(version));
    }

    tern::testing::TemporaryDirectory m_packages;
    tern::testing::TemporaryDirectory m_home;
    std::string m_package;
    std::optional<Configuration::InfoDictionaryOverride> m_dictionary;
    QString m_name;
    QNetworkAccessManager m_network;
    InMemorySettingsStore m_settings;
    VirtualClock m_clock;
    std::unique_ptr<UpdaterService> m_service;
    std::unique_ptr<UpdateWindow> m_window;
    int m_relaunches = 0;
};

TEST_F(UpdateWindowFoundTest, ShowsTheUpdateWithItsNotesAndSizeAndTheThreeChoices) {
    UpdateWindow& window = start();
    EXPECT_FALSE(window.isVisible());
    m_service->checkForUpdates();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.headlineText(), QStringLiteral("Checking for updates…"));
    ASSERT_TRUE(processEventsUntil([&] { return controller().phase() != Phase::checking; }));
    ASSERT_EQ(controller().phase(), Phase::available) << controller().failure().toStdString();

    EXPECT_EQ(window.headlineText(), available("2.0.0"));
    EXPECT_EQ(window.detailText(),
              QStringLiteral("You have version 1.0.0. The download is 3.0 MB."));
    auto& notes = child<QTextBrowser>("releaseNotes");
    EXPECT_TRUE(notes.isVisibleTo(&window));
    EXPECT_TRUE(
        notes.toPlainText().contains(QStringLiteral("Replies reach the right conversation.")))
        << notes.toPlainText().toStdString();
    EXPECT_EQ(accessibleName(notes), QStringLiteral("Release notes"));
    EXPECT_FALSE(child<QProgressBar>("downloadProgress").isVisibleTo(&window));
    EXPECT_EQ(visibleButtons(window),
              (QStringList{QStringLiteral("Install"), QStringLiteral("Remind Me Later"),
                           QStringLiteral("Skip This Version")}));
    for (const char* name : {"install", "skipThisVersion", "remindMeLater"}) {
        QPushButton& choice = button(name);
        EXPECT_TRUE(choice.isEnabled()) << name;
        EXPECT_EQ(accessibleName(choice), choice.text()) << name;
    }
    EXPECT_TRUE(button("install").isDefault());
    // The person is looking at it: no reminder waits.
    ASSERT_TRUE(processEventsUntil([&] { return !m_service->updateAwaitingAttention(); }));
}

// "Install": the download with its progress and a Cancel, then the verified file handed to the
// installer for how this copy was installed.
TEST_F(UpdateWindowFoundTest, InstallShowsTheDownloadThenHandsTheVerifiedPackageToTheInstaller) {
    struct Run {
        QString program;
        QStringList arguments;
        QString folder;
        // The SHA-256 of the package the installer was given, as it was when it was given.
        QByteArray digest;
    };
    const std::string debian = "the Debian package's bytes";
    struct Case {
        const char* name;
        Installation::Kind kind;
        // The installer's last run: its program, and arguments it holds in this order.
        QString program;
        QStringList arguments;
        std::string package;
    };
    const std::vector<Case> cases = {
        // First: it leaves the per-user install as it was.
        {"Debian package",
         Installation::Kind::debianPackage,
         QStringLiteral("pkexec"),
         {QStringLiteral("install"), QStringLiteral("--yes")},
         debian},
        {"per-user install",
         Installation::Kind::perUser,
         QStringLiteral("tar"),
         {QStringLiteral("-xzf")},
         m_package},
    };
    for (const Case& c : cases) {
        UpdateFeedServer::Release release = newRelease("2.0.0");
        release.packages["deb"] = debian;
        server().updates().setReleases({release});
        DevServer::Fault slow;
        slow.delay = 300ms;
        server().clearFaults();
        server().injectFaults(
            UpdateFeedServer::packagePath("2.0.0",
                                          c.kind == Installation::Kind::perUser ? "tar.gz" : "deb"),
            slow);
        m_relaunches = 0;
        std::vector<Run> runs;
        UpdateController::Services with = services();
        if (c.kind == Installation::Kind::debianPackage) {
            with.installation = Installation{Installation::Kind::debianPackage, {}};
        }
        with.runProcess = [&runs](QString program, QStringList arguments,
                                  QString folder) -> QCoro::Task<int> {
            QString file = arguments.contains(QStringLiteral("-xzf"))
                               ? arguments.at(arguments.indexOf(QStringLiteral("-xzf")) + 1)
                               : QDir(folder).filePath(arguments.last());
            QFile package(file);
            const QByteArray digest =
                package.open(QIODevice::ReadOnly)
                    ? QCryptographicHash::hash(package.readAll(), QCryptographicHash::Sha256)
                    : QByteArray();
            runs.push_back({QFileInfo(program).fileName(), arguments, folder, digest});
            if (QFileInfo(program).fileName() == QStringLiteral("pkexec")) {
                co_return 0;
            }
            const int code = co_await UpdateInstaller::runProcess(program, arguments, folder);
            co_return code;
        };
        UpdateWindow& window = start(std::move(with));
        ASSERT_EQ(checkFromSettings(), Phase::available)
            << c.name << ": " << controller().failure().toStdString();

        int furthest = -1;
        QObject::connect(&controller(), &UpdateController::changed, &window, [&] {
            if (controller().phase() == Phase::downloading) {
                furthest = std::max(furthest, child<QProgressBar>("downloadProgress").value());
            }
        });
        button("install").click();
        ASSERT_EQ(controller().phase(), Phase::downloading)
            << c.name << ": " << controller().failure().toStdString();
        EXPECT_EQ(window.headlineText(), QStringLiteral("Downloading %1 2.0.0…").arg(m_name))
            << c.name;
        auto& progress = child<QProgressBar>("downloadProgress");
        EXPECT_TRUE(progress.isVisibleTo(&window)) << c.name;
        EXPECT_EQ(progress.maximum(), 1000) << c.name;
        EXPECT_EQ(accessibleName(progress), QStringLiteral("Download progress")) << c.name;
        EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Cancel")}) << c.name;
        EXPECT_TRUE(button("cancel").isEnabled()) << c.name;

        ASSERT_TRUE(processEventsUntil([&] { return controller().phase() == Phase::relaunching; }))
            << c.name << ": " << controller().failure().toStdString();
        EXPECT_EQ(furthest, 1000) << c.name;
        EXPECT_EQ(window.headlineText(), QStringLiteral("The update is installed.")) << c.name;
        EXPECT_EQ(window.detailText(),
                  QStringLiteral("%1 is starting the new version.").arg(m_name))
            << c.name;
        EXPECT_FALSE(progress.isVisibleTo(&window)) << c.name;
        EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Close")}) << c.name;
        EXPECT_EQ(m_relaunches, 1) << c.name;

        ASSERT_FALSE(runs.empty()) << c.name;
        const Run& last = runs.back();
        EXPECT_EQ(last.program, c.program) << c.name;
        EXPECT_TRUE(last.arguments.join(u' ').contains(c.arguments.join(u' ')))
            << c.name << ": " << last.arguments.join(u' ').toStdString();
        // Given the file only once it matched the feed, from the private download folder.
        EXPECT_EQ(last.digest, QCryptographicHash::hash(QByteArray::fromStdString(c.package),
                                                        QCryptographicHash::Sha256))
            << c.name;
        if (c.kind == Installation::Kind::perUser) {
            EXPECT_EQ(currentVersionFolder(), QStringLiteral("2.0.0")) << c.name;
            EXPECT_EQ(QFileInfo(qpath(m_home / ".local/lib/vuvovuvad/2.0.0/share/padding")).size(),
                      paddingBytes)
                << c.name;
        } else {
            EXPECT_TRUE(last.folder.startsWith(qpath(m_home / "downloads") + u'/')) << c.name;
            // pkexec starts apt-get in root's home, so the package is named by its whole path.
            EXPECT_EQ(last.arguments.last(),
                      QDir(last.folder).filePath(QStringLiteral("vuvovuvad-2.0.0.deb")))
                << c.name;
            EXPECT_EQ(currentVersionFolder(), QStringLiteral("1.0.0")) << c.name;
        }
        // The download folder is emptied once the installer has the file.
        EXPECT_EQ(downloadedFiles(), QStringList()) << c.name;
    }
}

// A download the person cancels or that fails says so, and leaves the running version alone.
TEST_F(UpdateWindowFoundTest, ACancelledOrFailedDownloadSaysSoAndInstallsNothing) {
    DevServer::Fault slow;
    slow.delay = 3s;
    DevServer::Fault truncated;
    truncated.closeMidAnswer = true;
    truncated.contentType = "application/octet-stream";
    truncated.body = m_package;
    struct Case {
        const char* name;
        std::optional<DevServer::Fault> packageFault;
        bool tampered;
        bool cancel;
        QString headline;
        QString detail;
        QStringList buttons;
    };
    const QStringList choices = {QStringLiteral("Install"), QStringLiteral("Remind Me Later"),
                                 QStringLiteral("Skip This Version")};
    const QStringList close = {QStringLiteral("Close")};
    const std::vector<Case> cases = {
        {"cancelled", slow, false, true, available("2.0.0"),
         QStringLiteral("The download was cancelled, so nothing was installed.\nYou have version "
                        "1.0.0. The download is 3.0 MB."),
         choices},
        {"tampered on the way", std::nullopt, true, false,
         QStringLiteral("The update was not installed."),
         QStringLiteral("The downloaded update does not have the SHA-256 digest the update feed "
                        "announced, so it was deleted and nothing was installed."),
         close},
        {"cut off", truncated, false, false, QStringLiteral("The update was not installed."),
         QStringLiteral("The update could not be downloaded: ") +
             QString::fromStdString(
                 TransportError::sentence(tern::URLError::networkConnectionLost)),
         close},
    };
    for (const Case& c : cases) {
        server().clearFaults();
        UpdateFeedServer::Faults faults;
        faults.tamperedPackages = c.tampered;
        server().updates().setFaults(faults);
        if (c.packageFault) {
            server().injectFaults(UpdateFeedServer::packagePath("2.0.0", "tar.gz"),
                                  *c.packageFault);
        }
        UpdateWindow& window = start();
        ASSERT_EQ(checkFromSettings(), Phase::available)
            << c.name << ": " << controller().failure().toStdString();
        button("install").click();
        if (c.cancel) {
            processEventsUntil([] { return false; }, 200ms);
            ASSERT_EQ(controller().phase(), Phase::downloading) << c.name;
            button("cancel").click();
        }
        ASSERT_TRUE(processEventsUntil([&] {
            return controller().phase() == Phase::available ||
                   controller().phase() == Phase::failed;
        })) << c.name;
        EXPECT_EQ(window.headlineText(), c.headline) << c.name;
        EXPECT_EQ(window.detailText(), c.detail) << c.name;
        EXPECT_EQ(visibleButtons(window), c.buttons) << c.name;
        EXPECT_FALSE(child<QProgressBar>("downloadProgress").isVisibleTo(&window)) << c.name;
        expectNothingInstalled(c.name);
        if (!c.cancel) {
            button("close").click();
            EXPECT_FALSE(window.isVisible()) << c.name;
        }
    }
    // Installing after the cancel starts afresh and says nothing of it any more.
    server().clearFaults();
    server().updates().setFaults({});
    UpdateWindow& window = start();
    ASSERT_EQ(checkFromSettings(), Phase::available);
    DevServer::Fault briefly;
    briefly.delay = 2s;
    server().injectFaults(UpdateFeedServer::packagePath("2.0.0", "tar.gz"), briefly);
    button("install").click();
    processEventsUntil([] { return false; }, 200ms);
    button("cancel").click();
    ASSERT_TRUE(processEventsUntil([&] { return controller().phase() == Phase::available; }));
    ASSERT_EQ(installAndWait(), Phase::relaunching) << controller().failure().toStdString();
    EXPECT_EQ(window.headlineText(), QStringLiteral("The update is installed."));
}

// "Skip This Version" is kept in the settings: no later check offers it, a newer version is.
TEST_F(UpdateWindowFoundTest, SkipThisVersionIsKeptAndANewerVersionIsOfferedAgain) {
    UpdateWindow& window = start();
    ASSERT_EQ(checkFromSettings(), Phase::available) << controller().failure().toStdString();
    button("skipThisVersion").click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(m_settings.string(UpdateController::skippedVersionKey), "2.0.0 20");

    const QString upToDate = QStringLiteral("%1 is up to date.").arg(m_name);
    EXPECT_EQ(checkFromSettings(), Phase::upToDate) << controller().failure().toStdString();
    EXPECT_EQ(window.headlineText(), upToDate);
    EXPECT_EQ(window.detailText(),
              QStringLiteral("Version 1.0.0 is the newest version available."));

    // After a restart, on the same settings.
    UpdateWindow& restarted = start();
    EXPECT_EQ(checkFromSettings(), Phase::upToDate) << controller().failure().toStdString();
    EXPECT_EQ(restarted.headlineText(), upToDate);

    server().updates().setReleases({newRelease("2.0.1"), newRelease("2.0.0")});
    button("close").click();
    ASSERT_EQ(checkFromSettings(), Phase::available) << controller().failure().toStdString();
    EXPECT_EQ(restarted.headlineText(), available("2.0.1"));
    EXPECT_EQ(visibleButtons(restarted),
              (QStringList{QStringLiteral("Install"), QStringLiteral("Remind Me Later"),
                           QStringLiteral("Skip This Version")}));
}

// "Remind Me Later" closes the window and skips nothing: the next scheduled check finds the
// update again and raises the reminder, and the person's next check shows it at once.
TEST_F(UpdateWindowFoundTest, RemindMeLaterClosesAndTheNextScheduledCheckOffersItAgain) {
    UpdateWindow& window = start();
    ASSERT_EQ(checkFromSettings(), Phase::available) << controller().failure().toStdString();
    button("remindMeLater").click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(m_settings.string(UpdateController::skippedVersionKey));
    ASSERT_TRUE(processEventsUntil([&] { return !m_service->updateAwaitingAttention(); }));

    const auto feedRequests = [] { return server().received(UpdateFeedServer::feedPath()).size(); };
    const std::size_t before = feedRequests();
    m_clock.advance(UpdateController::startDelay + 10min);
    ASSERT_TRUE(processEventsUntil([&] { return m_service->updateAwaitingAttention(); }));
    EXPECT_EQ(feedRequests(), before + 1);
    // Found in the background: the window is not pushed at the person.
    EXPECT_FALSE(window.isVisible());

    m_service->checkForUpdates();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(controller().phase(), Phase::available);
    EXPECT_EQ(window.headlineText(), available("2.0.0"));
    EXPECT_EQ(feedRequests(), before + 1);
    ASSERT_TRUE(processEventsUntil([&] { return !m_service->updateAwaitingAttention(); }));
}

// A check that finds nothing newer, or that fails, says so in the window, with only Close.
TEST_F(UpdateWindowFoundTest, SaysThatNothingIsNewerOrWhyTheCheckFailed) {
    const auto with = [](auto change) {
        UpdateFeedServer::Faults faults;
        change(faults);
        return faults;
    };
    struct Case {
        const char* name;
        std::vector<UpdateFeedServer::Release> releases;
        UpdateFeedServer::Faults faults;
        // The newest feed this copy read before, when it had read one.
        bool readANewerFeed;
        QString headline;
        QString detail;
    };
    const QString failed = QStringLiteral("Could not check for updates.");
    const std::vector<Case> cases = {
        {"nothing newer",
         {newRelease("0.9.0"), newRelease("1.0.0-beta.1")},
         {},
         false,
         QStringLiteral("%1 is up to date.").arg(m_name),
         QStringLiteral("Version 1.0.0 is the newest version available.")},
        {"tampered feed",
         {newRelease("2.0.0")},
         with([](auto& f) { f.tamperedFeed = true; }),
         false,
         failed,
         QStringLiteral("The signature of the update feed does not match its content: it was "
                        "changed after it was signed.")},
        {"feed signed by another key",
         {newRelease("2.0.0")},
         with([](auto& f) { f.feedSignedByOtherKey = true; }),
         false,
         failed,
         QStringLiteral(
             "The signature of the update feed was made with another key than this build's.")},
        {"feed not JSON",
         {newRelease("2.0.0")},
         with([](auto& f) { f.rawFeed = "<html>"; }),
         false,
         failed,
         QStringLiteral("The update feed is not JSON.")},
        {"an older feed replayed",
         {newRelease("2.0.1"), newRelease("2.0.0")},
         with([](auto& f) { f.replayedFeed = true; }),
         true,
         failed,
         QStringLiteral("The update feed is older than one this copy has already read, so it was "
                        "not used: the server may be replaying an outdated copy.")},
    };
    for (const Case& c : cases) {
        server().updates().setReleases(c.releases);
        server().updates().setFaults(c.faults);
        m_settings.remove(UpdateController::newestFeedKey);
        if (c.readANewerFeed) {
            m_settings.setDate(
                UpdateController::newestFeedKey,
                tern::Date(std::chrono::milliseconds(
                    QDateTime::fromString(QString::fromLatin1(UpdateFeedServer::defaultPublished),
                                          Qt::ISODate)
                        .toMSecsSinceEpoch())));
        }
        UpdateWindow& window = start();
        checkFromSettings();
        EXPECT_EQ(window.headlineText(), c.headline) << c.name;
        EXPECT_EQ(window.detailText(), c.detail) << c.name;
        EXPECT_TRUE(child<QLabel>("detail").isVisibleTo(&window)) << c.name;
        EXPECT_FALSE(child<QTextBrowser>("releaseNotes").isVisibleTo(&window)) << c.name;
        EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Close")}) << c.name;
        button("close").click();
        EXPECT_FALSE(window.isVisible()) << c.name;
    }
}

} // namespace
} // namespace vuvo::testing
