// The feed checker against the reference backend over HTTPS on loopback: a newer version found
// and installed into a per-user install, every kind of bad input refused with a sentence and
// nothing installed, and the schedule on the virtual clock.
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/update/UpdateController.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/HostileServer.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/ManualWakeMonitor.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/UpdateTesting.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <filesystem>
#include <vector>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using devserver::UpdateFeedServer;
using namespace std::chrono_literals;

template <typename Condition>
bool processEventsUntil(Condition done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = QDateTime::currentDateTimeUtc().addMSecs(limit.count());
    while (!done() && QDateTime::currentDateTimeUtc() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

tern::Date utcDate(int year, int month, int day, int hour) {
    return tern::Date(std::chrono::milliseconds(
        QDateTime(QDate(year, month, day), QTime(hour, 0), Qt::UTC).toMSecsSinceEpoch()));
}

class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().updates().reset();
        server().clearFaults();
        server().clearReceived();
        m_package = makePackage(m_packages, "2.0.0");
        server().updates().setReleases({feedRelease("2.0.0", m_package)});
        // The running version's install: 1.0.0, `current` pointing at it.
        makePerUserInstall(m_home.path(), "1.0.0");
    }

    void TearDown() override {
        m_controller.reset();
        QCoreApplication::processEvents();
    }

    UpdateController::Services services() {
        return perUserServices(m_home.path(), m_network, m_settings, m_relaunches);
    }

    UpdateController& make(UpdateController::Services with, QString feed = {}) {
        m_controller = std::make_unique<UpdateController>(
            QUrl(feed.isEmpty() ? toQString(server().updateFeedURL()) : feed),
            QByteArray::fromStdString(server().updates().publicKeyBase64()), std::move(with));
        return *m_controller;
    }

    UpdateController& make() { return make(services()); }

    // Checks as the person would and waits for the outcome.
    UpdateController::Phase checkNow(UpdateController& controller) {
        controller.checkNow();
        processEventsUntil([&] { return controller.phase() != UpdateController::Phase::checking; });
        return controller.phase();
    }

    UpdateController::Phase installAndWait(UpdateController& controller) {
        controller.install();
        processEventsUntil([&] {
            return controller.phase() != UpdateController::Phase::downloading &&
                   controller.phase() != UpdateController::Phase::installing;
        });
        return controller.phase();
    }

    QString currentTarget() const {
        return QFileInfo(qpath(m_home / ".local/lib/vuvovuvad" / "current")).symLinkTarget();
    }

    // Nothing of the update stays: no folder beside the running version, no download.
    void expectNothingInstalled(const char* name) {
        EXPECT_EQ(QFileInfo(currentTarget()).fileName(), QStringLiteral("1.0.0")) << name;
        EXPECT_EQ(QDir(qpath(m_home / ".local/lib/vuvovuvad"))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                  (QStringList{QStringLiteral("1.0.0"), QStringLiteral("current")}))
            << name;
        QStringList downloads;
        std::filesystem::create_directories(m_home / "downloads");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 m_home / "downloads",
                 std::filesystem::directory_options::skip_permission_denied)) {
            if (entry.is_regular_file()) {
                downloads << qpath(entry.path());
            }
        }
        EXPECT_TRUE(downloads.isEmpty()) << name << ": " << downloads.join(u' ').toStdString();
        EXPECT_EQ(m_relaunches, 0) << name;
    }

    tern::testing::TemporaryDirectory m_packages;
    tern::testing::TemporaryDirectory m_home;
    std::string m_package;
    QNetworkAccessManager m_network;
    InMemorySettingsStore m_settings;
    std::unique_ptr<UpdateController> m_controller;
    int m_relaunches = 0;
};

TEST_F(UpdateControllerTest, InstallsANewerVersionBesideTheOldOneAndRestarts) {
    UpdateController& controller = make();
    QSignalSpy shown(&controller, &UpdateController::updateShown);
    ASSERT_EQ(checkNow(controller), UpdateController::Phase::available)
        << controller.failure().toStdString();
    EXPECT_EQ(controller.availableUpdate()->version.text(), QStringLiteral("2.0.0"));
    EXPECT_EQ(controller.availablePackage()->size, qint64(m_package.size()));
    EXPECT_EQ(shown.count(), 1);
    EXPECT_TRUE(controller.lastCheck().has_value());

    std::vector<qint64> progress;
    QObject::connect(&controller, &UpdateController::changed, [&] {
        if (controller.phase() == UpdateController::Phase::downloading) {
            progress.push_back(controller.received());
        }
    });
    ASSERT_EQ(installAndWait(controller), UpdateController::Phase::relaunching)
        << controller.failure().toStdString();
    EXPECT_EQ(m_relaunches, 1);
    EXPECT_EQ(QFileInfo(currentTarget()).fileName(), QStringLiteral("2.0.0"));
    // A relative link, so that the install can be moved with its home folder.
    EXPECT_EQ(std::filesystem::read_symlink(m_home / ".local/lib/vuvovuvad" / "current"), "2.0.0");
    EXPECT_TRUE(
        QFileInfo::exists(qpath(m_home / ".local/lib/vuvovuvad" / "2.0.0" / "bin" / "vuvovuvad")));
    // The previous version stays until the new one has started.
    EXPECT_TRUE(QFileInfo::exists(qpath(m_home / ".local/lib/vuvovuvad" / "1.0.0")));
    EXPECT_FALSE(QFileInfo::exists(qpath(m_home / ".local/lib/vuvovuvad" / "2.0.0.partial")));
    EXPECT_FALSE(QFileInfo::exists(qpath(m_home / ".local/lib/vuvovuvad" / "current.new")));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(controller.received(), qint64(m_package.size()));
    // The download folder is this user's alone, and empty again.
    EXPECT_EQ(QFileInfo(qpath(m_home / "downloads")).permissions() & 0x0077, 0);
    EXPECT_TRUE(QDir(qpath(m_home / "downloads"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    .isEmpty());
    // What a restart starts: the version `current` points at now.
    EXPECT_EQ(Installation::relaunchExecutable(
                  qpath(m_home / ".local/lib/vuvovuvad" / "1.0.0" / "bin" / "vuvovuvad"),
                  qpath(m_home.path())),
              QFileInfo(qpath(m_home / ".local/lib/vuvovuvad" / "2.0.0" / "bin" / "vuvovuvad"))
                  .canonicalFilePath());
}

TEST_F(UpdateControllerTest, BadInputIsSaidInASentenceAndNothingIsInstalled) {
    HostileServer hanging(
        HostileServer::Answer{200, {}, QByteArray(10, 'x'), 0, false, qint64(m_package.size())});
    HostileServer toPlainHTTP(HostileServer::Answer{
        302,
        QByteArray::fromStdString("http://" + server().hostAndPort() + "/p.tar.gz"),
        {},
        0,
        false,
        std::nullopt});
    std::string deep = "{\"format\":1,\"releases\":[],\"x\":";
    for (int level = 0; level < 100000; ++level) {
        deep += '[';
    }
    const std::string packagePath = UpdateFeedServer::packagePath("2.0.0", "tar.gz");
    struct Case {
        const char* name;
        UpdateFeedServer::Faults faults;
        // Fails the check (else the download) with this sentence.
        bool failsCheck;
        std::string sentence;
        std::optional<DevServer::Fault> packageFault = std::nullopt;
        std::optional<DevServer::Fault> feedFault = std::nullopt;
    };
    UpdateFeedServer::Faults none;
    const auto with = [](auto change) {
        UpdateFeedServer::Faults faults;
        change(faults);
        return faults;
    };
    DevServer::Fault truncated;
    truncated.closeMidAnswer = true;
    truncated.contentType = "application/octet-stream";
    truncated.body = m_package;
    DevServer::Fault slow;
    slow.delay = 8s;
    const std::string cannotFetch = "The update feed could not be fetched: ";
    const std::vector<Case> cases = {
        {"tampered feed", with([](auto& f) { f.tamperedFeed = true; }), true,
         "The signature of the update feed does not match its content: it was changed after it "
         "was signed."},
        {"feed signed by another key", with([](auto& f) { f.feedSignedByOtherKey = true; }), true,
         "The signature of the update feed was made with another key than this build's."},
        {"feed not JSON", with([](auto& f) { f.rawFeed = "<html>mirror down</html>"; }), true,
         "The update feed is not JSON."},
        {"feed deeply nested", with([&](auto& f) { f.rawFeed = deep; }), true,
         "The update feed nests deeper than a feed does."},
        {"feed redirected to plain HTTP", with([&](auto& f) {
             f.feedRedirect = "http://" + server().hostAndPort() + "/updates/feed.json";
         }),
         true,
         cannotFetch + "The server sent the request on to another server, and the agent does "
                       "not follow such redirects."},
        {"package at a file: address", with([](auto& f) { f.packageURL = "file:///etc/passwd"; }),
         true, "The update feed names a package address that is not HTTPS."},
        {"package over plain HTTP",
         with([&](auto& f) { f.packageURL = "http://" + server().hostAndPort() + packagePath; }),
         true, "The update feed names a package address that is not HTTPS."},
        {"slow feed server", none, true,
         cannotFetch + TransportError::sentence(tern::URLError::timedOut), std::nullopt, slow},
        {"tampered package", with([](auto& f) { f.tamperedPackages = true; }), false,
         "The downloaded update does not have the SHA-256 digest the update feed announced, so it "
         "was deleted and nothing was installed."},
        {"package signed by another key", with([](auto& f) { f.packagesSignedByOtherKey = true; }),
         false,
         "The signature of the update package was made with another key than this build's. The "
         "download was deleted and nothing was installed."},
        {"package bigger than announced", with([](auto& f) { f.announcedSizeOffset = -10; }), false,
         "The update is larger than the update feed announced, so its download was stopped and "
         "nothing was installed."},
        {"package smaller than announced", with([](auto& f) { f.announcedSizeOffset = 10; }), false,
         "The downloaded update is not the size the update feed announced, so it was deleted and "
         "nothing was installed."},
        {"truncated download", none, false,
         "The update could not be downloaded: " +
             TransportError::sentence(tern::URLError::networkConnectionLost),
         truncated},
        {"package redirected to plain HTTP",
         with([&](auto& f) { f.packageURL = toPlainHTTP.baseURL().toStdString() + "/p.tar.gz"; }),
         false,
         "The update could not be downloaded: The server sent the request on to another server, "
         "and the agent does not follow such redirects."},
        {"package server that never finishes", with([&](auto& f) {
             f.packageURL = hanging.baseURL().toStdString() + "/p.tar.gz";
             f.announcedSizeOffset = 0;
         }),
         false,
         "The update could not be downloaded: " +
             TransportError::sentence(tern::URLError::timedOut)},
    };
    for (const Case& c : cases) {
        server().clearFaults();
        server().updates().setFaults(c.faults);
        if (c.packageFault) {
            server().injectFaults(packagePath, *c.packageFault);
        }
        if (c.feedFault) {
            server().injectFaults(UpdateFeedServer::feedPath(), *c.feedFault);
        }
        UpdateController& controller = make();
        const UpdateController::Phase checked = checkNow(controller);
        if (c.failsCheck) {
            EXPECT_EQ(checked, UpdateController::Phase::failed) << c.name;
            EXPECT_EQ(controller.failure().toStdString(), c.sentence) << c.name;
        } else {
            ASSERT_EQ(checked, UpdateController::Phase::available)
                << c.name << ": " << controller.failure().toStdString();
            EXPECT_EQ(installAndWait(controller), UpdateController::Phase::failed) << c.name;
            EXPECT_EQ(controller.failure().toStdString(), c.sentence) << c.name;
        }
        expectNothingInstalled(c.name);
        m_controller.reset();
        QCoreApplication::processEvents();
    }
}

TEST_F(UpdateControllerTest, OffersNoDowngradeNorAReleaseForANewerSystemAndRemembersASkip) {
    UpdateFeedServer::Release older = feedRelease("0.9.0", m_package);
    UpdateFeedServer::Release sameVersionOlderBuild = feedRelease("1.0.0", m_package);
    sameVersionOlderBuild.build = 9;
    UpdateFeedServer::Release newSystem = feedRelease("3.0.0", m_package);
    newSystem.minimumGlibc = "2.99";
    server().updates().setReleases({newSystem, sameVersionOlderBuild, older});
    UpdateController& controller = make();
    EXPECT_EQ(checkNow(controller), UpdateController::Phase::upToDate)
        << controller.failure().toStdString();
    EXPECT_FALSE(controller.availableUpdate());

    server().updates().setReleases({newSystem, feedRelease("2.0.0", m_package), older});
    controller.remindMeLater();
    ASSERT_EQ(checkNow(controller), UpdateController::Phase::available)
        << controller.failure().toStdString();
    controller.skipThisVersion();
    EXPECT_EQ(controller.phase(), UpdateController::Phase::idle);
    EXPECT_EQ(m_settings.string(UpdateController::skippedVersionKey), "2.0.0 20");
    // Kept in the settings: a new controller does not offer it either.
    m_controller.reset();
    UpdateController& again = make();
    EXPECT_EQ(checkNow(again), UpdateController::Phase::upToDate);
    // A later version is offered again.
    server().updates().setReleases({feedRelease("2.0.1", m_package)});
    again.remindMeLater();
    EXPECT_EQ(checkNow(again), UpdateController::Phase::available);
}

// A mirror that replays an older feed, validly signed, would keep a fixed release from ever being
// seen: a feed older than the newest one read is refused, and nothing from it is offered.
TEST_F(UpdateControllerTest, RefusesAFeedOlderThanTheNewestOneRead) {
    const std::string refused = "The update feed is older than one this copy has already read, so "
                                "it was not used: the server may be replaying an outdated copy.";
    struct Case {
        const char* name;
        // The feed's own date; none: a feed written without one.
        std::optional<std::string> published;
        bool replayed;
        // The release offered ("" for a refused feed).
        std::string offered;
        std::optional<tern::Date> remembered;
    };
    // Run in this order, on the same settings.
    const std::vector<Case> cases = {
        {"undated feed before any dated one", std::nullopt, false, "2.0.1", std::nullopt},
        {"first dated feed", UpdateFeedServer::defaultPublished, false, "2.0.1",
         utcDate(2026, 12, 1, 12)},
        {"the same feed again", UpdateFeedServer::defaultPublished, false, "2.0.1",
         utcDate(2026, 12, 1, 12)},
        {"an older copy replayed", UpdateFeedServer::defaultPublished, true, "",
         utcDate(2026, 12, 1, 12)},
        {"an undated feed after a dated one", std::nullopt, false, "", utcDate(2026, 12, 1, 12)},
        {"a newer feed", "2026-12-03T09:00:00Z", false, "2.0.1", utcDate(2026, 12, 3, 9)},
        {"the feed before it", UpdateFeedServer::defaultPublished, false, "",
         utcDate(2026, 12, 3, 9)},
    };
    server().updates().setReleases(
        {feedRelease("2.0.1", m_package), feedRelease("2.0.0", m_package)});
    for (const Case& c : cases) {
        server().updates().setPublished(c.published);
        UpdateFeedServer::Faults faults;
        faults.replayedFeed = c.replayed;
        server().updates().setFaults(faults);
        UpdateController& controller = make();
        const UpdateController::Phase phase = checkNow(controller);
        if (c.offered.empty()) {
            EXPECT_EQ(phase, UpdateController::Phase::failed) << c.name;
            EXPECT_EQ(controller.failure().toStdString(), refused) << c.name;
            EXPECT_FALSE(controller.availableUpdate()) << c.name;
        } else {
            ASSERT_EQ(phase, UpdateController::Phase::available)
                << c.name << ": " << controller.failure().toStdString();
            EXPECT_EQ(controller.availableUpdate()->version.text().toStdString(), c.offered)
                << c.name;
        }
        EXPECT_EQ(m_settings.date(UpdateController::newestFeedKey), c.remembered) << c.name;
        m_controller.reset();
        QCoreApplication::processEvents();
    }
}

// The date is kept in the settings file with the other update settings: a copy started again
// still refuses the older feed.
TEST_F(UpdateControllerTest, TheNewestFeedDateOutlivesARestart) {
    const QString file = qpath(m_home / "settings.conf");
    server().updates().setReleases(
        {feedRelease("2.0.1", m_package), feedRelease("2.0.0", m_package)});
    {
        SettingsStore settings(file);
        UpdateController::Services with = services();
        with.settings = &settings;
        EXPECT_EQ(checkNow(make(std::move(with))), UpdateController::Phase::available);
        m_controller.reset();
        settings.flush();
    }
    UpdateFeedServer::Faults faults;
    faults.replayedFeed = true;
    server().updates().setFaults(faults);
    SettingsStore settings(file);
    UpdateController::Services with = services();
    with.settings = &settings;
    UpdateController& controller = make(std::move(with));
    EXPECT_EQ(checkNow(controller), UpdateController::Phase::failed);
    EXPECT_FALSE(controller.availableUpdate());
    EXPECT_EQ(settings.date(UpdateController::newestFeedKey), utcDate(2026, 12, 1, 12));
}

// A scheduled check of a replayed feed raises no flag and offers nothing.
TEST_F(UpdateControllerTest, AScheduledCheckOfAReplayedFeedOffersNothing) {
    m_settings.setDate(UpdateController::newestFeedKey, utcDate(2026, 12, 1, 12));
    // The copy replayed predates 2.0.1, and would offer 2.0.0 in its place.
    server().updates().setReleases(
        {feedRelease("2.0.1", m_package), feedRelease("2.0.0", m_package)});
    UpdateFeedServer::Faults faults;
    faults.replayedFeed = true;
    server().updates().setFaults(faults);
    UpdateController& controller = make();
    QSignalSpy found(&controller, &UpdateController::updateFoundInBackground);
    await(controller.scheduledCheck());
    EXPECT_EQ(found.count(), 0);
    EXPECT_FALSE(controller.availableUpdate());
    EXPECT_EQ(controller.phase(), UpdateController::Phase::idle);
    EXPECT_FALSE(controller.lastCheck());
}

TEST_F(UpdateControllerTest, ANewVersionThatHasStartedRemovesWhatEarlierUpdatesLeft) {
    const std::filesystem::path lib = m_home / ".local/lib/vuvovuvad";
    for (const char* folder : {"0.9.0", "0.10.0-beta.1", "1.0.0.partial", "3.0.0", "notes"}) {
        std::filesystem::create_directories(lib / folder / "bin");
    }
    std::filesystem::create_symlink("1.0.0", lib / "current.new");
    // Not yet `current`: this version has not taken over, nothing goes.
    UpdateController::Services with = services();
    with.currentVersion = SoftwareVersion::parse(QStringLiteral("3.0.0"));
    make(std::move(with)).start();
    EXPECT_TRUE(std::filesystem::exists(lib / "0.9.0"));
    EXPECT_TRUE(std::filesystem::exists(lib / "1.0.0.partial"));

    m_controller.reset();
    make().start();
    QStringList left;
    for (const auto& entry : std::filesystem::directory_iterator(lib)) {
        left << qpath(entry.path().filename());
    }
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("1.0.0"), QStringLiteral("3.0.0"),
                                 QStringLiteral("current"), QStringLiteral("notes")}));
}

TEST_F(UpdateControllerTest, ACopyThatWasNotInstalledSaysSoInsteadOfInstalling) {
    UpdateController::Services with = services();
    with.installation = Installation{};
    UpdateController& controller = make(std::move(with));
    ASSERT_EQ(checkNow(controller), UpdateController::Phase::available);
    controller.install();
    EXPECT_EQ(controller.phase(), UpdateController::Phase::failed);
    EXPECT_EQ(controller.failure(), Installation{}.cannotInstallReason());
    expectNothingInstalled("build folder");
}

TEST_F(UpdateControllerTest, CancellingTheDownloadLeavesTheRunningVersion) {
    DevServer::Fault slow;
    slow.delay = 3s;
    server().injectFaults(UpdateFeedServer::packagePath("2.0.0", "tar.gz"), slow);
    UpdateController& controller = make();
    ASSERT_EQ(checkNow(controller), UpdateController::Phase::available);
    controller.install();
    EXPECT_EQ(controller.phase(), UpdateController::Phase::downloading);
    processEventsUntil([] { return false; }, 200ms);
    controller.cancelDownload();
    EXPECT_TRUE(processEventsUntil(
        [&] { return controller.phase() == UpdateController::Phase::available; }, 2s));
    expectNothingInstalled("cancelled");
}

// The schedule runs on the virtual clock; the checks themselves go over the network, so the test
// moves the clock by hand and waits for each check in real time.
class UpdateScheduleTest : public UpdateControllerTest {
protected:
    UpdateController& makeScheduled() {
        UpdateController::Services with = services();
        with.clock = &m_clock;
        with.wakeMonitor = &m_wake;
        with.randomDelay = [] { return Clock::Duration(10min); };
        return make(std::move(with));
    }

    int feedRequests() const { return int(server().received(UpdateFeedServer::feedPath()).size()); }

    // The last sleep the schedule asked for.
    Clock::Duration lastSleep() const {
        return m_clock.sleepLog().empty() ? Clock::Duration(-1) : m_clock.sleepLog().back();
    }

    void TearDown() override {
        m_controller.reset();
        // The cancelled sleep resumes from the event loop and ends the schedule.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    VirtualClock m_clock;
    ManualWakeMonitor m_wake;
};

TEST_F(UpdateScheduleTest, ChecksOnceADayWithARandomDelayAndAfterAWake) {
    UpdateController& controller = makeScheduled();
    QSignalSpy found(&controller, &UpdateController::updateFoundInBackground);
    controller.start();
    QCoreApplication::processEvents();
    // Never checked: the first check after the start delay and the random part.
    ASSERT_EQ(m_clock.pendingSleeps(), 1U);
    EXPECT_EQ(lastSleep(), Clock::Duration(UpdateController::startDelay + 10min));
    m_clock.advance(UpdateController::startDelay + 10min - 1s);
    QCoreApplication::processEvents();
    EXPECT_EQ(feedRequests(), 0);
    m_clock.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return found.count() == 1; }));
    EXPECT_EQ(feedRequests(), 1);
    EXPECT_EQ(controller.phase(), UpdateController::Phase::available);
    EXPECT_EQ(m_settings.date(UpdateController::lastCheckKey), m_clock.wallNow());

    // The next one a day and the random part later.
    ASSERT_TRUE(processEventsUntil([&] { return m_clock.pendingSleeps() == 1U; }));
    EXPECT_EQ(lastSleep(), Clock::Duration(24h + 10min));
    m_clock.advance(12h);
    QCoreApplication::processEvents();
    EXPECT_EQ(feedRequests(), 1);

    // A wake: a check a minute later.
    m_wake.wake();
    ASSERT_TRUE(processEventsUntil([&] { return lastSleep() == Clock::Duration(1min); }));
    m_clock.advance(1min);
    ASSERT_TRUE(processEventsUntil([&] { return found.count() == 2; }));
    EXPECT_EQ(feedRequests(), 2);
    // Back to the daily wait, counted from that check.
    ASSERT_TRUE(processEventsUntil([&] { return lastSleep() == Clock::Duration(24h + 10min); }));
}

TEST_F(UpdateScheduleTest, ChecksNothingWhileTheSettingIsOffAndKeepsTheSetting) {
    UpdateController& controller = makeScheduled();
    controller.setAutomaticallyChecks(false);
    EXPECT_EQ(m_settings.boolean(UpdateController::automaticChecksKey), false);
    controller.start();
    QCoreApplication::processEvents();
    m_clock.advance(72h);
    m_wake.wake();
    QCoreApplication::processEvents();
    m_clock.advance(72h);
    processEventsUntil([] { return false; }, 200ms);
    EXPECT_EQ(feedRequests(), 0);

    // On again: the check that is due runs.
    controller.setAutomaticallyChecks(true);
    ASSERT_TRUE(processEventsUntil(
        [&] { return lastSleep() == Clock::Duration(UpdateController::startDelay + 10min); }));
    m_clock.advance(UpdateController::startDelay + 10min);
    ASSERT_TRUE(processEventsUntil([&] { return feedRequests() == 1; }));
    // A new controller reads the stored setting.
    m_controller.reset();
    QCoreApplication::processEvents();
    m_settings.setBoolean(UpdateController::automaticChecksKey, false);
    EXPECT_FALSE(makeScheduled().automaticallyChecks());
}

// The gentle reminder: a scheduled check raises the flag, the person's check shows the update
// and lowers it.
TEST_F(UpdateScheduleTest, AScheduledFindRaisesTheFlagAndTheUsersCheckClearsIt) {
    const Configuration::InfoDictionaryOverride dictionary({
        {QString(Configuration::Keys::updateSigningPublicKey),
         toQString(server().updates().publicKeyBase64())},
        {QString(Configuration::Keys::updateFeedURL), toQString(server().updateFeedURL())},
    });
    UpdateController::Services with = services();
    with.clock = &m_clock;
    with.randomDelay = [] { return Clock::Duration(0); };
    auto service = std::make_unique<UpdaterService>(std::move(with));
    ASSERT_TRUE(service->hasController());
    QSignalSpy windowAsked(service.get(), &UpdaterService::updateInterfaceRequested);
    m_clock.advance(UpdateController::startDelay);
    ASSERT_TRUE(processEventsUntil([&] { return service->updateAwaitingAttention(); }));
    EXPECT_EQ(windowAsked.count(), 0);

    service->checkForUpdates();
    EXPECT_EQ(windowAsked.count(), 1);
    EXPECT_EQ(service->controller()->phase(), UpdateController::Phase::available);
    ASSERT_TRUE(processEventsUntil([&] { return !service->updateAwaitingAttention(); }));
    service.reset();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace vuvo::testing
