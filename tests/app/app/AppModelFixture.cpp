#include "tests/app/app/AppModelFixture.h"

#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/log/LogReader.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/support/MessagesDatabaseBuilder.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <array>
#include <thread>

namespace vuvo::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds realTimeLimit{10};

// The sleeps of a scan or a prompt that the helpers run through: the pause between history
// batches, the three upload retry delays and the contacts prompt delay.
bool isScanPause(Clock::Duration duration) {
    constexpr std::array<Clock::Duration, 5> pauses{10s, 5s, 15s, 45s, 250ms};
    return std::find(pauses.begin(), pauses.end(), duration) != pauses.end();
}

bool isLoopWait(Clock::Duration duration) {
    constexpr std::array<Clock::Duration, 6> waits{30s, 60s, 120s, 240s, 300s, 900s};
    return std::find(waits.begin(), waits.end(), duration) != waits.end();
}

} // namespace

QString baseURL() {
    return QString::fromStdString(server().baseURL());
}

ModelRig::ModelRig(const ModelSetup& modelSetup)
    : settings(QString::fromStdString((directory / "settings.conf").string()))
    , logStore(QString::fromStdString((directory / "log").string()),
               LogReader::applicationSubsystem(), LogStore::Options{.mirrorFd = -1})
    , setup(modelSetup) {
    std::filesystem::create_directories(directory / "tmp");
}

ModelRig::~ModelRig() {
    // A read still held would never finish.
    keychain.releaseReads();
    if (model) {
        const TaskOutcome<void> outcome = awaitOutcome(model->shutdown());
        EXPECT_FALSE(outcome.error) << "shutdown failed";
        model.reset();
    }
}

void AppModelTest::SetUp() {
    server().clearFaults();
    server().clearReceived();
    // Of its own also when a test is repeated: the backend keeps what it has seen.
    static int runs = 0;
    m_account = accountForCurrentTest() + "." + std::to_string(++runs);
    server().setKnownHandles(m_account, {knownHandle});

    // The identity stand-in wants an API key, as the provider does.
    m_configuration = std::make_unique<Configuration::InfoDictionaryOverride>(InfoDictionary{
        {QStringLiteral("FIREBASE_API_KEY"), QStringLiteral("test-api-key")},
        {QStringLiteral("CFBundleDisplayName"), displayName},
        {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0-test")},
        // The updater starts (it makes no request) so that its reminder can raise the flag.
        {QStringLiteral("SUFeedURL"), QStringLiteral("https://updates.example.test/feed.json")},
        {QStringLiteral("SUPublicEDKey"),
         QStringLiteral("ZmFrZS1rZXktZmFrZS1rZXktZmFrZS1rZXktZmFrZS0=")}});

    // One sign-in through the web site's page, as the user would do it; every model of the test
    // starts from a copy of the session it stored.
    server().setLinkMode(devserver::DevServer::LinkMode{
        devserver::DevServer::LinkMode::Kind::signIn, m_account, {}});
    {
        InMemorySecretStore keychain;
        VirtualClock clock;
        MemoryLogSink log;
        FakeBrowser browser(m_network);
        AuthService::Options options;
        options.apiBaseURL = baseURL();
        options.webBaseURL = baseURL();
        options.identityEndpoints = FirebaseIdentity::Endpoints{baseURL(), baseURL()};
        options.openBrowser = browser.opener();
        options.openAccountPage = [](const QUrl&) { return true; };
        AuthService auth(keychain, &m_network, clock, log, std::move(options));
        browser.deliverTo(auth);
        awaitOutcome(auth.waitForStoredSession());
        awaitOutcome(auth.signIn());
        ASSERT_TRUE(auth.isSignedIn()) << "the test account could not sign in";
        ASSERT_TRUE(keychain.items().contains(QStringLiteral("session")));
        m_sessionJSON = keychain.items().value(QStringLiteral("session"));
    }
    server().setLinkMode(devserver::DevServer::LinkMode{});

    m_database = m_directory / "Library" / "Messages" / "chat.db";
    std::filesystem::create_directories(m_database.parent_path());
    tern::testing::MessagesDatabaseBuilder builder(m_database);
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
    server().clearReceived();
}

void AppModelTest::TearDown() {
    stop();
    server().clearFaults();
    server().clearCardWall(m_account);
    m_configuration.reset();
}

AppModel& AppModelTest::start(ModelSetup setup, const Preparation& prepare) {
    stop();
    m_rig = std::make_unique<ModelRig>(setup);
    ModelRig& rig = *m_rig;
    if (prepare) {
        prepare(rig.settings);
    }
    if (setup.signedIn) {
        awaitOutcome(rig.keychain.write(QStringLiteral("session"), m_sessionJSON));
    }
    if (setup.keychainAnswersLate) {
        rig.keychain.holdReads();
    }

    std::unique_ptr<InMemoryAddressBook> addressBook;
    if (!setup.ownAddressBook) {
        addressBook = std::make_unique<InMemoryAddressBook>();
        addressBook->setStatus(setup.contactsStatus);
        addressBook->setAnswer(setup.contactsAnswer);
        rig.addressBook = addressBook.get();
    }

    AppModel::Dependencies with;
    with.settings = &rig.settings;
    with.keychain = &rig.keychain;
    with.network = &m_network;
    with.clock = &rig.clock;
    with.logSink = &rig.logSink;
    with.logStore = &rig.logStore;
    with.apiBaseURL = baseURL();
    with.webBaseURL = baseURL();
    with.auth.identityEndpoints = FirebaseIdentity::Endpoints{baseURL(), baseURL()};
    with.auth.openBrowser = [state = &rig](const QUrl& page) {
        return state->openBrowser ? state->openBrowser(page) : true;
    };
    with.auth.openAccountPage = [state = &rig](const QUrl& url) {
        state->openedURLs.push_back(url);
        return state->browserOpens;
    };
    with.collection = CollectorService::Options{
        setup.sourceFromSettings ? std::nullopt : std::optional<std::filesystem::path>(m_database),
        rig.directory / "tmp"};
    with.addressBook = std::move(addressBook);
    ModelRig* const state = &rig;
    if (!setup.sourceFromSettings) {
        with.probeFullDiskAccess = [state] { return state->setup.fullDiskAccess; };
    }
    with.reduceMotion = [state] { return state->setup.reduceMotion; };
    with.isDebuggerAttached = [state] { return state->setup.debuggerAttached; };
    with.openURL = [state](const QUrl& url) {
        state->openedURLs.push_back(url);
        return state->browserOpens;
    };
    with.relaunch = [state] {
        if (state->onRelaunch) {
            state->onRelaunch();
        }
    };
    with.quit = [state] {
        if (state->onQuit) {
            state->onQuit();
        }
    };
    with.wakeMonitor = &rig.wakeMonitor;
    with.loginItem = setup.loginItem ? setup.loginItem : &rig.loginItem;
    with.notifier = &rig.notifier;
    rig.model = std::make_unique<AppModel>(std::move(with));
    return *rig.model;
}

void AppModelTest::stop() {
    m_rig.reset();
}

std::vector<Clock::Duration> AppModelTest::loopWaits() const {
    std::vector<Clock::Duration> waits;
    for (const Clock::Duration duration : m_rig->clock.sleepLog()) {
        if (isLoopWait(duration)) {
            waits.push_back(duration);
        }
    }
    return waits;
}

void AppModelTest::stepPauses() {
    const std::vector<Clock::Duration>& log = m_rig->clock.sleepLog();
    for (; m_rig->pausesRun < log.size(); ++m_rig->pausesRun) {
        if (m_runThroughPauses && isScanPause(log[m_rig->pausesRun])) {
            m_rig->clock.advance(log[m_rig->pausesRun]);
        }
    }
}

void AppModelTest::waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the awaited condition did not come about";
            return;
        }
        stepPauses();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Network answers and offloaded work arrive from other threads.
        if (!condition()) {
            std::this_thread::sleep_for(200us);
        }
    }
}

void AppModelTest::processEvents() {
    // Queued resumptions may queue further work; a few passes let the chain run out.
    for (int pass = 0; pass < 5; ++pass) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void AppModelTest::advance(Clock::Duration duration) {
    m_rig->clock.advance(duration);
    processEvents();
}

Clock::Duration AppModelTest::nextLoopWait() {
    ModelRig& rig = *m_rig;
    waitUntil([&] { return loopWaits().size() > rig.loopWaitsTaken && rig.model->loopSleeping(); });
    const std::vector<Clock::Duration> waits = loopWaits();
    if (waits.size() <= rig.loopWaitsTaken) {
        return Clock::Duration::zero();
    }
    return waits[rig.loopWaitsTaken++];
}

Clock::Duration AppModelTest::passLoopWait() {
    const Clock::Duration wait = nextLoopWait();
    m_rig->clock.advance(wait);
    return wait;
}

namespace {

struct RunState {
    bool done = false;
    std::exception_ptr error;
};

// Shared state rather than references: a task given up on may still finish after run() returns.
QCoro::Task<void> runToEnd(QCoro::Task<void> task, std::shared_ptr<RunState> state) {
    try {
        co_await std::move(task);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

} // namespace

void AppModelTest::run(QCoro::Task<void> task) {
    const auto state = std::make_shared<RunState>();
    QCoro::Task<void> running = runToEnd(std::move(task), state);
    waitUntil([&] { return state->done; });
    EXPECT_FALSE(state->error) << "the operation threw";
    if (!state->done) {
        // The model's shutdown stops whatever the operation still waits for.
        stop();
        waitUntil([&] { return state->done; });
    }
}

std::size_t AppModelTest::requests(const std::string& path) const {
    return server().received(path).size();
}

std::size_t AppModelTest::storedRecords() const {
    return server().storedRecords(m_account).size();
}

std::vector<std::string> AppModelTest::diagnosticLines() const {
    return server().diagnosticLines(m_account);
}

QStringList AppModelTest::logged(const QString& category) const {
    return m_rig->memoryLog.messages(category);
}

void AppModelTest::fault(const std::string& path, devserver::DevServer::Fault answer, int count) {
    server().injectFaults(path, std::move(answer), count);
}

std::string AppModelTest::envelope(const std::string& error, const std::string& code) {
    nlohmann::json body{{"ok", false}, {"error", error}};
    if (!code.empty()) {
        body["code"] = code;
    }
    return body.dump();
}

} // namespace vuvo::testing
