#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/activity/ActivityWindow.h"
#include "VuvoVuvad/ui/history/VersionHistoryWindow.h"
#include "VuvoVuvad/ui/settings/SettingsWindow.h"
#include "VuvoVuvad/ui/update/UpdateWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/RecordingLoginItem.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/app/ui/screenshots/Scene.h"
#include "tests/support/TemporaryDirectory.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTabWidget>
#include <QTime>
#include <chrono>
#include <ctime>
#include <thread>

namespace vuvo::screenshots {

namespace {

// Keeps what a window's scene runs on alive as long as the window: a child of it, destroyed with
// it (after the window's own children are gone, the model is shut down before it goes).
class SceneContext final : public QObject {
public:
    using QObject::QObject;

    ~SceneContext() override {
        if (ownTimeZone) {
            qputenv("TZ", "UTC");
            ::tzset();
        }
        if (desktopFont) {
            QApplication::setFont(*desktopFont);
        }
        if (model) {
            testing::awaitOutcome(model->shutdown());
            model.reset();
        }
    }

    tern::testing::TemporaryDirectory directory;
    std::unique_ptr<Configuration::InfoDictionaryOverride> configuration;
    std::unique_ptr<SettingsStore> settings;
    InMemorySecretStore keychain;
    VirtualClock clock;
    MemoryLogSink log;
    RecordingLoginItem loginItem;
    QNetworkAccessManager network;
    std::unique_ptr<LogStore> logStore;
    std::unique_ptr<WindowDirector> windows;
    std::unique_ptr<AppModel> model;
    // The application font before the scene made it larger; restored with the scene.
    std::optional<QFont> desktopFont;
    // The scene set a time zone of its own (showTimesFrom()); UTC comes back with the scene.
    bool ownTimeZone = false;
};

// Log entries take the time they are written at, and the activity window shows it in local time:
// a time zone of the scene's own makes the entries written from now on read `shown` (and the
// seconds after it) on every run. The program otherwise runs in UTC.
void showTimesFrom(SceneContext& context, QTime shown) {
    // At the start of a second, so that entries written at once all show the same one.
    const qint64 intoSecond = QDateTime::currentMSecsSinceEpoch() % 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 - intoSecond + 10));
    constexpr qint64 day = 24 * 60 * 60;
    const qint64 now = QDateTime::currentSecsSinceEpoch() % day;
    // West of Greenwich, as POSIX counts it: local time is UTC minus the offset.
    const qint64 offset = ((now - QTime(0, 0).secsTo(shown)) % day + day) % day;
    const QString zone = QStringLiteral("SCN%1:%2:%3")
                             .arg(offset / 3600)
                             .arg(offset / 60 % 60, 2, 10, QLatin1Char('0'))
                             .arg(offset % 60, 2, 10, QLatin1Char('0'));
    qputenv("TZ", zone.toLatin1());
    ::tzset();
    context.ownTimeZone = true;
}

// The build's settings a scene shows: a version, a build number and, when `updates`, the two
// update settings, so that the updater starts.
InfoDictionary sceneConfiguration(bool updates) {
    InfoDictionary dictionary{
        {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.3.0")},
        {QStringLiteral("CFBundleVersion"), QStringLiteral("42")}};
    if (updates) {
        dictionary.insert(QStringLiteral("SUFeedURL"),
                          QStringLiteral("https://updates.example.test/feed.json"));
        dictionary.insert(QStringLiteral("SUPublicEDKey"),
                          QStringLiteral("ZmFrZS1rZXktZmFrZS1rZXktZmFrZS1rZXktZmFrZS0="));
    }
    return dictionary;
}

SceneContext* makeModel(bool updates) {
    auto* context = new SceneContext;
    context->configuration =
        std::make_unique<Configuration::InfoDictionaryOverride>(sceneConfiguration(updates));
    context->settings = std::make_unique<SettingsStore>(
        QString::fromStdString((context->directory / "settings.conf").string()));
    AppModel::Dependencies with;
    with.settings = context->settings.get();
    with.keychain = &context->keychain;
    with.network = &context->network;
    with.clock = &context->clock;
    with.logSink = &context->log;
    // Nothing to reach: the scenes show the windows, not a scan.
    with.apiBaseURL = QStringLiteral("https://127.0.0.1:9");
    with.webBaseURL = QStringLiteral("https://127.0.0.1:9");
    with.collection =
        CollectorService::Options{context->directory / "chat.db", context->directory / "tmp"};
    with.probeFullDiskAccess = [] { return true; };
    with.openURL = [](const QUrl&) { return true; };
    with.relaunch = [] {};
    with.quit = [] {};
    with.loginItem = &context->loginItem;
    context->model = std::make_unique<AppModel>(std::move(with));
    context->windows = std::make_unique<WindowDirector>(
        QString::fromStdString((context->directory / "windows.conf").string()));
    return context;
}

std::unique_ptr<QWidget> settingsScene(int tab, bool updates, bool updateWaiting,
                                       double fontScale = 1.0) {
    SceneContext* context = makeModel(updates);
    if (fontScale != 1.0) {
        context->desktopFont = QApplication::font();
        QFont larger = *context->desktopFont;
        larger.setPointSizeF(larger.pointSizeF() * fontScale);
        QApplication::setFont(larger);
    }
    if (updateWaiting) {
        context->model->updater().willHandleShowingUpdate(false);
        QCoreApplication::processEvents();
    }
    context->model->setStartAtLogin(true);
    auto window = std::make_unique<SettingsWindow>(*context->model, *context->windows);
    context->setParent(window.get());
    window->findChild<QTabWidget*>(QStringLiteral("tabs"))->setCurrentIndex(tab);
    window->setWindowTitle(QStringLiteral("Vuvo Vuvad Settings"));
    return window;
}

struct LoggedEntry {
    LogLevel level;
    QString category;
    QString message;
    bool fromUpdater = false;
};

std::vector<LoggedEntry> sampleLog() {
    return {
        {LogLevel::notice, QStringLiteral("lifecycle"),
         QStringLiteral("started, version 0.3.0 (42)")},
        {LogLevel::info, QStringLiteral("auth"), QStringLiteral("the stored session was found")},
        {LogLevel::info, QStringLiteral("collector"),
         QStringLiteral("scan started: forward phase from row 18204, history walk below row 1")},
        {LogLevel::info, QStringLiteral("contacts"),
         QStringLiteral("address book read: 412 cards, 655 match keys")},
        {LogLevel::info, QStringLiteral("collector"),
         QStringLiteral("batch of 500 uploaded and acknowledged; watermark moved to 18704")},
        {LogLevel::error, QStringLiteral("collector"),
         QStringLiteral("upload failed: the backend answered 503 (Service Unavailable); retrying "
                        "in 5 seconds, then 15 and 45, before the scan gives up and waits for the "
                        "next one")},
        {LogLevel::info, QStringLiteral("collector"),
         QStringLiteral("scan finished: 1,234 scanned, 1,180 uploaded, 54 skipped")},
        {LogLevel::info, QStringLiteral("update"), QStringLiteral("checking the feed"), true},
        {LogLevel::error, QStringLiteral("update"),
         QStringLiteral("the feed could not be read: the host was not found"), true},
        {LogLevel::info, QStringLiteral("watermark"),
         QStringLiteral("cursors stored: watermark 19884, backfill 1")},
    };
}

enum class LogState { entries, empty, failure };

std::unique_ptr<QWidget> activityScene(LogState state, bool problemsOnly, bool errors = true) {
    auto* context = new SceneContext;
    // Where the agent keeps its log, in the sandbox's home: the failure names the folder.
    context->logStore =
        std::make_unique<LogStore>(LogStore::defaultDirectory(), LogReader::applicationSubsystem(),
                                   LogStore::Options{.mirrorFd = -1});
    if (state == LogState::entries) {
        showTimesFrom(*context, QTime(9, 41));
        for (const LoggedEntry& entry : sampleLog()) {
            if (!errors && entry.level == LogLevel::error) {
                continue;
            }
            if (entry.fromUpdater) {
                context->logStore->write(entry.level, LogReader::updateSubsystem(), entry.category,
                                         entry.message);
            } else {
                context->logStore->write(entry.level, entry.category, entry.message);
            }
        }
    }
    if (state == LogState::failure) {
        QFile::remove(context->logStore->currentFilePath());
    }
    auto window = std::make_unique<ActivityWindow>(*context->logStore, context->clock);
    context->setParent(window.get());
    window->setWindowTitle(QStringLiteral("Vuvo Vuvad Activity"));
    window->findChild<QCheckBox*>(QStringLiteral("problemsOnly"))->setChecked(problemsOnly);
    // The first read, before the picture: the reader streams from here on.
    window->reader().startStreaming();
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && window->reader().entries().isEmpty() &&
           !window->reader().failure() && state != LogState::empty) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return window;
}

std::unique_ptr<QWidget> historyScene(bool empty) {
    tern::VersionHistory history;
    if (!empty) {
        history.releases = tern::VersionHistory::parse(
            "## [0.4.0] - 2026-12-19\n"
            "### Added\n"
            "- A settings window: start at login, automatic update checks, what is collected and "
            "from which conversations, and a re-scan from the beginning.\n"
            "- The activity window shows this run's log live, with a problems-only filter.\n"
            "### Improved\n"
            "- Windows open where they were last closed and come back onto a connected screen "
            "when a display is unplugged.\n"
            "### Fixed\n"
            "- A long message in the activity log wraps instead of being cut off.\n"
            "### Security\n"
            "- The settings file is readable by the user only.\n"
            "## [0.3.0] - 2026-12-01\n"
            "### Added\n"
            "- Messages are read from iPhone backups too.\n"
            "## [0.2.1] - 2026-11-20\n"
            "## [0.2.0] - 2026-11-12\n"
            "### Fixed\n"
            "- Uploads are retried after 5, 15 and 45 seconds when the backend is briefly\n"
            "  unavailable.\n");
    }
    auto* context = new SceneContext;
    context->configuration =
        std::make_unique<Configuration::InfoDictionaryOverride>(sceneConfiguration(false));
    auto window = std::make_unique<VersionHistoryWindow>(std::move(history));
    context->setParent(window.get());
    window->setWindowTitle(QStringLiteral("Vuvo Vuvad Version History"));
    return window;
}

// The update window in each of its states.
UpdateFeed::Release sampleRelease() {
    UpdateFeed::Release release{*SoftwareVersion::parse(QStringLiteral("1.4.0"), 42),
                                QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC),
                                QStringLiteral("## Added\n"
                                               "- The history walk shows how long it has left.\n"
                                               "- Updates arrive on their own, signed.\n\n"
                                               "## Fixed\n"
                                               "- A backup still being written is read once it "
                                               "has finished, not before.\n"),
                                std::nullopt,
                                {}};
    return release;
}

UpdateFeed::Package samplePackage() {
    UpdateFeed::Package package;
    package.size = 18'734'112;
    return package;
}

Scene updateScene(const char* name, UpdateController::Snapshot state) {
    return Scene{QString::fromLatin1(name), [state] {
                     // A service without a controller; the state is shown as given.
                     const Configuration::InfoDictionaryOverride dictionary({});
                     auto* service = new UpdaterService;
                     auto window = std::make_unique<UpdateWindow>(*service);
                     service->setParent(window.get());
                     window->present(state);
                     window->resize(520, 380);
                     return std::unique_ptr<QWidget>(std::move(window));
                 }};
}

} // namespace

std::vector<Scene> windowScenes() {
    using Phase = UpdateController::Phase;
    const QString current = QStringLiteral("1.3.2");
    const QString checkFailure = QStringLiteral(
        "The signature of the update feed was made with another key than this build's.");
    const QString installFailure =
        QStringLiteral("The downloaded update does not have the SHA-256 digest the update feed "
                       "announced, so it was deleted and nothing was installed.");
    return {
        {QStringLiteral("settings-general"), [] { return settingsScene(0, false, false); }},
        {QStringLiteral("settings-general-updates"), [] { return settingsScene(0, true, false); }},
        {QStringLiteral("settings-general-update-waiting"),
         [] { return settingsScene(0, true, true); }},
        {QStringLiteral("settings-privacy"), [] { return settingsScene(1, true, false); }},
        // A desktop with a larger text size: the window grows, nothing is cut.
        {QStringLiteral("settings-privacy-large-text"),
         [] { return settingsScene(1, true, false, 1.4); }},
        {QStringLiteral("activity-entries"),
         [] { return activityScene(LogState::entries, false); }},
        {QStringLiteral("activity-empty"), [] { return activityScene(LogState::empty, false); }},
        {QStringLiteral("activity-problems-only"),
         [] { return activityScene(LogState::entries, true); }},
        {QStringLiteral("activity-no-problems"),
         [] { return activityScene(LogState::entries, true, false); }},
        {QStringLiteral("activity-failure"),
         [] { return activityScene(LogState::failure, false); }},
        {QStringLiteral("version-history"), [] { return historyScene(false); }},
        {QStringLiteral("version-history-empty"), [] { return historyScene(true); }},
        updateScene("update-available",
                    {Phase::available, sampleRelease(), samplePackage(), {}, 0, 0, current}),
        updateScene("update-downloading", {Phase::downloading,
                                           sampleRelease(),
                                           samplePackage(),
                                           {},
                                           7'340'032,
                                           18'734'112,
                                           current}),
        updateScene("update-download-cancelled",
                    {Phase::available,
                     sampleRelease(),
                     samplePackage(),
                     {},
                     0,
                     0,
                     current,
                     QStringLiteral("The download was cancelled, so nothing was installed.")}),
        updateScene("update-up-to-date", {Phase::upToDate, {}, {}, {}, 0, 0, current}),
        updateScene("update-check-failed", {Phase::failed, {}, {}, checkFailure, 0, 0, current}),
        updateScene("update-not-installed", {Phase::failed, sampleRelease(), samplePackage(),
                                             installFailure, 0, 0, current}),
    };
}

} // namespace vuvo::screenshots
