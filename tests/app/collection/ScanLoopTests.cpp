#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/auth/Session.h"
#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/ScanLoop.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/log/LogStore.h"
#include "core/account/CardWallStore.h"
#include "core/sources/MessageSourcePreferences.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;

const std::string ingestPath = "/api/v1/context/ingest";
const std::string digestPath = "/api/v1/context/handle-digest";
const std::string diagnosticsPath = "/api/v1/context/diagnostics";

const QString signInReason = QStringLiteral("Sign in to start collecting.");
const QString pausedReason = QStringLiteral("Collection is paused.");
const QString diskReason = QStringLiteral("Full Disk Access is required to read Messages.");

constexpr const char* knownHandle = "+15555550101";
constexpr int knownMessages = 3;

// Runs the event loop until `condition` holds (a test failure after ten seconds).
void waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the awaited condition did not come about";
            return;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Network answers and offloaded work arrive from other threads.
        if (!condition()) {
            std::this_thread::sleep_for(200us);
        }
    }
}

// Lets queued work (resumed sleepers, stop requests) run out.
void processEvents() {
    for (int pass = 0; pass < 5; ++pass) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// The scan loop on its own: real services over the reference backend of the test run (a fresh
// account per test, known to have one contact whose three messages are in the database), a
// keychain in memory, a log store in a temporary folder and a virtual clock moved by hand. The
// owner is the test: it says what blocks collection besides a missing sign-in.
// Members are public so that table-driven cases can act on the fixture.
class ScanLoopTest : public ::testing::Test {
public:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        static int runs = 0;
        m_account = accountForCurrentTest() + "." + std::to_string(++runs);
        m_token = server().issueToken(m_account);
        server().setKnownHandles(m_account, {knownHandle});

        const std::filesystem::path database = m_directory / "Library" / "Messages" / "chat.db";
        m_database = database;
        std::filesystem::create_directories(database.parent_path());
        std::filesystem::create_directories(m_directory / "tmp");
        tern::testing::MessagesDatabaseBuilder builder(database);
        const std::int64_t handle = builder.addHandle(knownHandle);
        const std::int64_t chat = builder.addChat("chat-fake-1", 45, {handle});
        for (int index = 0; index < knownMessages; ++index) {
            tern::testing::MessagesDatabaseBuilder::Message message;
            message.text = "fake text " + std::to_string(index);
            message.handleID = handle;
            message.chatIDs = {chat};
            builder.addMessage(message);
        }
        builder.close();
        m_collectorOptions = CollectorService::Options{database, m_directory / "tmp"};
        m_logStore = std::make_unique<LogStore>(
            QString::fromStdString((m_directory / "log").string()),
            LogReader::applicationSubsystem(), LogStore::Options{.mirrorFd = -1});
    }

    void TearDown() override {
        m_keychain.releaseReads();
        if (m_loop) {
            const TaskOutcome<void> outcome = awaitOutcome(m_loop->shutdown());
            EXPECT_FALSE(outcome.error) << "shutdown failed";
        }
        processEvents();
        m_loop.reset();
        m_cardWall.reset();
        m_contacts.reset();
        m_collector.reset();
        m_auth.reset();
        server().clearFaults();
    }

    // Builds the services and the loop (without starting it). A stored session signs the user
    // in once the keychain has answered.
    void build(bool storedSession = true) {
        if (storedSession) {
            Session session;
            session.refreshToken = QStringLiteral("stored-refresh-token");
            awaitOutcome(m_keychain.write(QStringLiteral("session"), session.toJSONText()));
        }
        AuthService::Options options;
        options.apiBaseURL = baseURL();
        options.webBaseURL = baseURL();
        options.identityEndpoints = FirebaseIdentity::Endpoints{baseURL(), baseURL()};
        options.openBrowser = [](const QUrl&) { return false; };
        options.openAccountPage = [](const QUrl&) { return true; };
        m_auth = std::make_unique<AuthService>(m_keychain, m_settings, &m_network, m_clock,
                                               *m_logStore, std::move(options));
        m_collector =
            std::make_unique<CollectorService>(m_watermarks, IngestClient(client()), m_settings,
                                               m_clock, *m_logStore, m_collectorOptions);
        m_contacts =
            std::make_unique<ContactBridge>(*m_logStore, std::make_unique<InMemoryAddressBook>());
        m_cardWall = std::make_unique<CardWallMonitor>(tern::CardWallStore(m_settings), client(),
                                                       m_clock, *m_logStore);

        ScanLoop::Hooks hooks;
        hooks.blockedReason = [this]() -> std::optional<QString> {
            if (!m_auth->isSignedIn()) {
                return signInReason;
            }
            return m_blocked;
        };
        hooks.mode = [] { return tern::CollectionMode::withBodies; };
        hooks.scope = [] { return tern::ThreadScope::knownContactsOnly; };
        hooks.contactsAvailabilityRead = [this](ContactBridge::Availability availability) {
            m_availabilityReads.push_back(availability);
        };
        if (m_onRecheck) {
            hooks.recheck = [this](std::stop_token) { return recheck(this); };
        }
        m_loop = std::make_unique<ScanLoop>(
            ScanLoop::Services{m_auth.get(), m_cardWall.get(), m_collector.get(), m_contacts.get(),
                               &m_clock, m_logStore.get(), m_logStore.get()},
            client(), std::move(hooks));
    }

    ScanLoop& loop() { return *m_loop; }

    static QCoro::Task<void> recheck(ScanLoopTest* test) {
        test->m_onRecheck();
        co_return;
    }

    // Runs the event loop until the loop has begun a wait it had not begun before, and returns
    // its length. Only the loop waits here: the scans of these tests neither pause nor retry.
    Clock::Duration nextWait() {
        waitUntil([this] { return m_loop->isSleeping() && m_clock.sleepLog().size() > m_waits; });
        if (m_clock.sleepLog().size() <= m_waits) {
            return Clock::Duration::zero();
        }
        m_waits = m_clock.sleepLog().size();
        return m_clock.sleepLog().back();
    }

    // Runs the task to its end.
    void run(QCoro::Task<void> task) {
        const TaskOutcome<void> outcome = awaitOutcome(std::move(task));
        EXPECT_FALSE(outcome.error) << "the task threw";
    }

    static QString baseURL() { return toQString(server().baseURL()); }
    APIClient client() {
        return APIClient(&m_network, baseURL(), fixedToken(toQString(m_token)), 300.0);
    }
    std::size_t requests(const std::string& path) const { return server().received(path).size(); }
    std::size_t storedRecords() const { return server().storedRecords(m_account).size(); }

    tern::testing::TemporaryDirectory m_directory;
    InMemorySettingsStore m_settings;
    WatermarkStore m_watermarks{m_settings};
    VirtualClock m_clock;
    QNetworkAccessManager m_network;
    InMemorySecretStore m_keychain;
    std::unique_ptr<LogStore> m_logStore;
    CollectorService::Options m_collectorOptions;
    std::string m_account;
    std::string m_token;

    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<CollectorService> m_collector;
    std::unique_ptr<ContactBridge> m_contacts;
    std::unique_ptr<CardWallMonitor> m_cardWall;
    std::unique_ptr<ScanLoop> m_loop;

    std::filesystem::path m_database;
    // What blocks collection besides a missing sign-in.
    std::optional<QString> m_blocked;
    // What the loop's recheck at the start of every turn does; empty: the loop has none.
    std::function<void()> m_onRecheck;
    std::vector<ContactBridge::Availability> m_availabilityReads;
    std::size_t m_waits = 0;
    // A scan run on the collector directly, beside the loop's.
    std::optional<QCoro::Task<std::optional<ScanSummary>>> m_other;
};

// --- the first turn -----------------------------------------------------------------------------

TEST_F(ScanLoopTest, TheFirstTurnWaitsForTheStoredSessionAndThenScansAtOnce) {
    m_keychain.holdReads();
    build();
    loop().start();
    processEvents();
    ASSERT_EQ(m_keychain.heldReads(), 1u);
    EXPECT_TRUE(loop().isRunning());
    EXPECT_FALSE(loop().isSleeping());
    EXPECT_TRUE(m_clock.sleepLog().empty()) << "no wait begins on a sign-in not known yet";
    EXPECT_EQ(server().received().size(), 0u);

    m_keychain.releaseReads();
    EXPECT_EQ(nextWait(), Clock::Duration(ScanLoop::scanInterval));
    EXPECT_TRUE(m_auth->isSignedIn());
    EXPECT_EQ(m_clock.now(), Clock::Duration::zero());
    ASSERT_EQ(m_collector->history().size(), 1);
    EXPECT_EQ(m_collector->history().front().error, std::nullopt);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    EXPECT_EQ(m_clock.sleepLog(), std::vector<Clock::Duration>{ScanLoop::scanInterval});
    EXPECT_EQ(m_availabilityReads,
              std::vector<ContactBridge::Availability>{ContactBridge::Availability::notDetermined});
}

TEST_F(ScanLoopTest, AShutdownBeforeTheKeychainHasAnsweredEndsTheLoop) {
    m_keychain.holdReads();
    build();
    loop().start();
    processEvents();
    ASSERT_EQ(m_keychain.heldReads(), 1u);

    const TaskOutcome<void> outcome = awaitOutcome(loop().shutdown());
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(loop().isRunning());

    // The answer that comes afterwards starts nothing.
    m_keychain.releaseReads();
    processEvents();
    EXPECT_TRUE(m_auth->isSignedIn());
    EXPECT_TRUE(m_clock.sleepLog().empty());
    EXPECT_EQ(server().received().size(), 0u);
}

// --- the waits ----------------------------------------------------------------------------------

struct WakeCase {
    const char* name;
    // What blocks collection when the loop begins its wait; none: a scan runs first.
    std::optional<QString> blockedBefore;
    // What blocks it when the owner reports a change.
    std::optional<QString> blockedAfter;
    // The wait ends at once and the loop goes round.
    bool ends;
};

void PrintTo(const WakeCase& wake, std::ostream* out) {
    *out << wake.name;
}

class ScanLoopWakeTest : public ScanLoopTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(ScanLoopWakeTest, ABlockedWaitEndsAsSoonAsTheBlockHasCleared) {
    const WakeCase& wake = GetParam();
    m_blocked = wake.blockedBefore;
    build();
    loop().start();
    const Clock::Duration first = nextWait();
    EXPECT_EQ(first, wake.blockedBefore ? Clock::Duration(ScanLoop::blockedWait)
                                        : Clock::Duration(ScanLoop::scanInterval));
    const std::size_t scans = static_cast<std::size_t>(m_collector->history().size());
    const std::size_t sleeps = m_clock.sleepLog().size();

    m_blocked = wake.blockedAfter;
    loop().blockMayHaveCleared();
    processEvents();

    if (wake.ends) {
        // Straight on to a scan, with no time passing on the clock.
        EXPECT_EQ(nextWait(), Clock::Duration(ScanLoop::scanInterval));
        EXPECT_EQ(m_clock.now(), Clock::Duration::zero());
        EXPECT_EQ(static_cast<std::size_t>(m_collector->history().size()), scans + 1);
        EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    } else {
        EXPECT_TRUE(loop().isSleeping());
        EXPECT_EQ(m_clock.pendingSleeps(), 1u);
        EXPECT_EQ(m_clock.sleepLog().size(), sleeps);
        EXPECT_EQ(static_cast<std::size_t>(m_collector->history().size()), scans);
        // It sleeps out its wait and goes round then.
        m_clock.advance(first);
        EXPECT_EQ(nextWait(), wake.blockedAfter ? Clock::Duration(ScanLoop::blockedWait)
                                                : Clock::Duration(ScanLoop::scanInterval));
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ScanLoopWakeTest,
    ::testing::Values(WakeCase{"the_block_cleared", pausedReason, std::nullopt, true},
                      WakeCase{"another_block_came", pausedReason, diskReason, false},
                      WakeCase{"still_blocked", diskReason, diskReason, false},
                      WakeCase{"not_blocked_after_a_scan", std::nullopt, std::nullopt, false}),
    [](const ::testing::TestParamInfo<WakeCase>& param) { return std::string(param.param.name); });

TEST_F(ScanLoopTest, WakeEndsAnyWaitAndTheLoopGoesRoundAtOnce) {
    build();
    loop().start();
    ASSERT_EQ(nextWait(), Clock::Duration(ScanLoop::scanInterval));
    loop().wake();
    EXPECT_EQ(nextWait(), Clock::Duration(ScanLoop::scanInterval));
    EXPECT_EQ(m_clock.now(), Clock::Duration::zero());
    EXPECT_EQ(m_collector->history().size(), 2);
    EXPECT_EQ(requests(digestPath), 2u);
}

// --- one scan -----------------------------------------------------------------------------------

struct NotRunCase {
    const char* name;
    // Done right after the scan was asked for, while it fetches the known-contact list.
    std::function<void(ScanLoopTest&)> meanwhile;
};

void PrintTo(const NotRunCase& notRun, std::ostream* out) {
    *out << notRun.name;
}

class ScanLoopNotRunTest : public ScanLoopTest, public ::testing::WithParamInterface<NotRunCase> {};

TEST_P(ScanLoopNotRunTest, AScanTheCollectorDidNotRunSendsNothingAndCountsNothing) {
    build();
    // A failed scan first, so that a scan counted when it should not be shows either way.
    server().injectFaults(ingestPath, DevServer::Fault{.status = 400}, 1);
    run(loop().performScan());
    ASSERT_EQ(loop().consecutiveFailures(), 1);
    ASSERT_EQ(m_collector->history().size(), 1);
    const std::size_t diagnostics = requests(diagnosticsPath);
    ASSERT_EQ(diagnostics, 1u);

    QCoro::Task<void> scanning = loop().performScan();
    GetParam().meanwhile(*this);
    run(std::move(scanning));

    EXPECT_EQ(requests(digestPath), 2u);
    EXPECT_EQ(m_collector->history().size(), 1);
    EXPECT_EQ(requests(diagnosticsPath), diagnostics);
    EXPECT_EQ(loop().consecutiveFailures(), 1);

    if (m_other) {
        // The other scan resends its batch and ends; it was never the loop's to count.
        waitUntil([this] { return m_clock.pendingSleeps() == 1; });
        m_clock.advance(5s);
        const TaskOutcome<std::optional<ScanSummary>> other = awaitOutcome(std::move(*m_other));
        ASSERT_TRUE(other.value && *other.value);
        EXPECT_EQ((*other.value)->error, std::nullopt);
        EXPECT_EQ(loop().consecutiveFailures(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ScanLoopNotRunTest,
    ::testing::Values(
        NotRunCase{"paused", [](ScanLoopTest& test) { test.m_collector->pause(); }},
        // A scan started elsewhere is running (and will wait to resend its first batch).
        NotRunCase{"another_scan_runs",
                   [](ScanLoopTest& test) {
                       server().injectFaults(ingestPath, DevServer::Fault{.status = 503}, 1);
                       test.m_other = test.m_collector->runScan(tern::CollectionMode::withBodies,
                                                                tern::ThreadScope::allThreads, {},
                                                                std::nullopt, {});
                       ASSERT_TRUE(test.m_collector->isScanning());
                   }}),
    [](const ::testing::TestParamInfo<NotRunCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(ScanLoopTest, OverlappingScansCountOnlyTheirOwnOutcome) {
    build();
    // The first scan waits to resend its batch...
    server().injectFaults(ingestPath, DevServer::Fault{.status = 503}, 1);
    QCoro::Task<void> first = loop().performScan();
    waitUntil([this] { return m_clock.pendingSleeps() == 1; });
    // ... while a second finds the collector busy. Anything it still sent would be answered late,
    // so that the first ends in the meantime.
    server().injectFaults(diagnosticsPath, DevServer::Fault{.delay = 2s}, 1);
    QCoro::Task<void> second = loop().performScan();
    waitUntil([&] { return second.isReady() || requests(diagnosticsPath) > 0; });
    // The resent batch is refused for good: the first scan fails.
    server().clearFaults();
    server().injectFaults(ingestPath, DevServer::Fault{.status = 400}, 1);
    m_clock.advance(5s);
    run(std::move(first));
    run(std::move(second));

    ASSERT_EQ(m_collector->history().size(), 1);
    EXPECT_TRUE(m_collector->history().front().error);
    EXPECT_EQ(loop().consecutiveFailures(), 1) << "one failed scan, one step of the back-off";
    EXPECT_EQ(loop().waitAfterScan(), ScanLoop::backoffUnit);
}

struct BackOffCase {
    std::int64_t failures;
    std::chrono::seconds wait;
};

TEST_F(ScanLoopTest, TheWaitAfterAScanBacksOffWithTheFailuresInARow) {
    build();
    const std::vector<BackOffCase> cases{{0, 900s}, {1, 60s},  {2, 120s}, {3, 240s},
                                         {4, 300s}, {5, 300s}, {6, 300s}, {10, 300s}};
    // Failed scans one after another; the backend refuses every upload.
    server().injectFaults(ingestPath, DevServer::Fault{.status = 400}, 10);
    std::int64_t failures = 0;
    for (const BackOffCase& backOff : cases) {
        while (failures < backOff.failures) {
            run(loop().performScan());
            ++failures;
        }
        ASSERT_EQ(loop().consecutiveFailures(), backOff.failures);
        EXPECT_EQ(loop().waitAfterScan(), backOff.wait) << backOff.failures << " failures";
    }
    // A clean scan ends the run.
    server().clearFaults();
    run(loop().performScan());
    EXPECT_EQ(loop().consecutiveFailures(), 0);
    EXPECT_EQ(loop().waitAfterScan(), ScanLoop::scanInterval);
}

// --- the message source ------------------------------------------------------------------------

TEST_F(ScanLoopTest, EveryTurnRechecksBeforeItAsksWhetherCollectionIsBlocked) {
    m_blocked = diskReason;
    int rechecks = 0;
    // The source becomes readable between the first and the second turn, with nobody saying so.
    m_onRecheck = [this, &rechecks] {
        if (++rechecks == 2) {
            m_blocked.reset();
        }
    };
    build();
    loop().start();
    ASSERT_EQ(nextWait(), Clock::Duration(ScanLoop::blockedWait));
    EXPECT_EQ(rechecks, 1);
    EXPECT_EQ(requests(digestPath), 0u);

    m_clock.advance(ScanLoop::blockedWait);
    EXPECT_EQ(nextWait(), Clock::Duration(ScanLoop::scanInterval));
    EXPECT_EQ(rechecks, 2);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

TEST_F(ScanLoopTest, ABackupStillBeingWrittenCountsNoFailureAndIsTriedAgainSoon) {
    // The scans read an iPhone backup of the same database, chosen in the settings.
    const std::filesystem::path backup = m_directory / "backup";
    tern::MessageSourcePreferences(m_settings).choose(backup);
    m_collectorOptions.sourcePath.reset();
    build();
    // Two failed scans first, so that the count has something to keep or lose.
    tern::testing::IPhoneBackupWriter::write(backup, m_database);
    server().injectFaults(ingestPath, DevServer::Fault{.status = 400}, 8);
    run(loop().performScan());
    run(loop().performScan());
    ASSERT_EQ(loop().consecutiveFailures(), 2);
    server().clearFaults();

    tern::testing::IPhoneBackupWriter::write(
        backup, m_database, {.status = tern::testing::IPhoneBackupWriter::Status::unfinished});
    run(loop().performScan());
    ASSERT_TRUE(m_collector->history().front().transient);
    EXPECT_EQ(loop().consecutiveFailures(), 2) << "neither a failure nor a success";
    EXPECT_EQ(loop().waitAfterScan(), ScanLoop::blockedWait);
    EXPECT_EQ(storedRecords(), 0u);

    tern::testing::IPhoneBackupWriter::write(backup, m_database);
    run(loop().performScan());
    EXPECT_EQ(loop().consecutiveFailures(), 0);
    EXPECT_EQ(loop().waitAfterScan(), ScanLoop::scanInterval);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

} // namespace
} // namespace vuvo::testing
