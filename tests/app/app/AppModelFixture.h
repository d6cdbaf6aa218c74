#pragma once

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "devserver/DevServer.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/ManualWakeMonitor.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/RecordingLoginItem.h"
#include "tests/app/support/RecordingNotifier.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vuvo::testing {

inline const std::string ingestPath = "/api/v1/context/ingest";
inline const std::string digestPath = "/api/v1/context/handle-digest";
inline const std::string diagnosticsPath = "/api/v1/context/diagnostics";
inline const std::string profilePath = "/api/v1/profile";

// The display name the tests give the build, so that labels show where it comes from.
inline const QString displayName = QStringLiteral("Vuvo Test Agent");

// Writes every entry both to memory (for the tests to read) and to the run's log store (which the
// diagnostics upload reads back).
class TeeLogSink final : public LogSink {
public:
    TeeLogSink(MemoryLogSink& memory, LogStore& store)
        : m_memory(&memory)
        , m_store(&store) {}

    void write(LogLevel level, const QString& category, const QString& message) override {
        m_memory->write(level, category, message);
        m_store->write(level, category, message);
    }

private:
    MemoryLogSink* m_memory;
    LogStore* m_store;
};

// How one model starts.
struct ModelSetup {
    // A stored session of the test's account in the keychain.
    bool signedIn = true;
    // What the probe of the message source says; ignored with sourceFromSettings.
    bool fullDiskAccess = true;
    // The scans read the message source the settings choose (the usual place of the test's home
    // when nothing is chosen), and the real probe looks at it; otherwise they read the test's
    // database and the probe answers fullDiskAccess.
    bool sourceFromSettings = false;
    bool reduceMotion = false;
    bool debuggerAttached = false;
    AddressBook::Status contactsStatus = AddressBook::Status::notDetermined;
    // The model builds its own address book (the backup's, then the vCard folder), which asks
    // through the consent hook; otherwise it gets one in memory with contactsStatus.
    bool ownAddressBook = false;
    // What the user answers when asked for contacts access.
    bool contactsAnswer = false;
    // The keychain holds its reads (the stored session's first of all) until the test releases
    // them, as the system's keychain service answers some time after the start.
    bool keychainAnswersLate = false;
    // The login item the model registers; none: the rig's RecordingLoginItem.
    LoginItem* loginItem = nullptr;
};

// Everything one model runs on, built fresh for each model: settings in a file, a keychain in
// memory, a virtual clock that moves only when the test (or the helpers below) move it, a log in
// memory mirrored into a real log store, an address book in memory and the test's hooks.
struct ModelRig {
    explicit ModelRig(const ModelSetup& setup);
    ~ModelRig();

    tern::testing::TemporaryDirectory directory;
    SettingsStore settings;
    InMemorySecretStore keychain;
    VirtualClock clock;
    MemoryLogSink memoryLog;
    LogStore logStore;
    TeeLogSink logSink{memoryLog, logStore};
    ModelSetup setup;
    InMemoryAddressBook* addressBook = nullptr; // owned by the model
    std::vector<QUrl> openedURLs;
    // Whether the web browser starts for the pages the model opens.
    bool browserOpens = true;
    // Where a sign-in started by the model opens the web site's page; none: nowhere.
    std::function<bool(const QUrl&)> openBrowser;
    // The test announces the wake-ups itself.
    ManualWakeMonitor wakeMonitor;
    RecordingLoginItem loginItem;
    // The desktop notifications the model asked for.
    RecordingNotifier notifier;
    // What the model's relaunch and quit end with, once it has shut down.
    std::function<void()> onRelaunch;
    std::function<void()> onQuit;
    std::unique_ptr<AppModel> model;
    // Sleeps of a scan or prompt the helpers have already run through, by sleepLog() index.
    std::size_t pausesRun = 0;
    std::size_t loopWaitsTaken = 0;
};

// The app model over the reference backend of the test run (its own account per test, a session
// signed in through the web site's sign-in page once in SetUp), a Messages database with three
// messages from one known contact, and a virtual clock driven by hand.
class AppModelTest : public ::testing::Test {
public:
    // The handle the account's assistant knows; the database's messages come from it.
    static constexpr const char* knownHandle = "+15555550101";
    static constexpr int knownMessages = 3;

    void SetUp() override;
    void TearDown() override;

    // Settings that the next start() finds, as a previous run left them.
    using Preparation = std::function<void(tern::Defaults&)>;

    // Shuts down and drops the running model, then builds a new one. The first scan-loop
    // iteration runs (and the loop's first wait begins) in the event loop from here on.
    AppModel& start(ModelSetup setup = {}, const Preparation& prepare = {});
    // Shuts the model down (awaiting the end of its loops) and destroys it with its rig.
    void stop();

    AppModel& model() { return *m_rig->model; }
    ModelRig& rig() { return *m_rig; }
    VirtualClock& clock() { return m_rig->clock; }

    // Runs the event loop until the scan loop has begun a wait it had not begun before and
    // returns how long that wait is. Virtual time moves meanwhile only through the pauses of a
    // scan or a prompt (history pauses, upload retries, the contacts prompt delay), never through
    // the loop's own waits or the icon flash.
    Clock::Duration nextLoopWait();
    // Every wait of the scan loop so far, in order.
    std::vector<Clock::Duration> loopWaits() const;
    // nextLoopWait(), then moves the clock past that wait so the loop starts its next iteration.
    Clock::Duration passLoopWait();

    // Runs the task to its end, running through scan and prompt pauses as nextLoopWait() does.
    void run(QCoro::Task<void> task);
    // Runs the event loop until `condition` holds (a test failure after ten seconds).
    void waitUntil(const std::function<bool()>& condition);
    // Lets queued work (resumed sleepers, queued change notifications) run.
    void processEvents();
    // Moves the clock and lets the woken sleepers run.
    void advance(Clock::Duration duration);
    // Whether pauses of a scan are run through automatically (on by default).
    void setRunThroughPauses(bool on) { m_runThroughPauses = on; }

    std::size_t requests(const std::string& path) const;
    // Records the backend stored for the test's account.
    std::size_t storedRecords() const;
    std::vector<std::string> diagnosticLines() const;
    QStringList logged(const QString& category) const;

    static void fault(const std::string& path, devserver::DevServer::Fault fault, int count = 1);
    // The backend's error envelope with `error` as its text.
    static std::string envelope(const std::string& error, const std::string& code = {});

    std::string m_account;
    // The keychain's "session" item of the signed-in account.
    QString m_sessionJSON;
    tern::testing::TemporaryDirectory m_directory;
    std::filesystem::path m_database;
    QNetworkAccessManager m_network;

private:
    void stepPauses();

    std::unique_ptr<Configuration::InfoDictionaryOverride> m_configuration;
    std::unique_ptr<ModelRig> m_rig;
    bool m_runThroughPauses = true;
};

QString baseURL();

} // namespace vuvo::testing
