#include "tests/app/ui/screenshots/PanelSceneModel.h"

#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/auth/Session.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/ui/panel/PanelView.h"
#include "core/account/CardWallState.h"
#include "core/account/CardWallStore.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/support/MessagesDatabaseBuilder.h"

#include <QApplication>
#include <QTcpServer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

namespace vuvo::screenshots {

namespace {

namespace fs = std::filesystem;

// A loopback address where nothing listens: every request is refused at once.
QString refusingURL() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

template <typename T>
void finish(QCoro::Task<T> task) {
    testing::awaitOutcome(std::move(task));
}

InfoDictionary sceneConfiguration() {
    InfoDictionary dictionary = builtInInfoDictionary();
    dictionary.insert(QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.4.0"));
    dictionary.insert(QStringLiteral("CFBundleVersion"), QStringLiteral("42"));
    dictionary.insert(QStringLiteral("FIREBASE_API_KEY"), QStringLiteral("scene-api-key"));
    return dictionary;
}

// The row ids the database's messages get: 40 in a row, or those of the walk.
std::vector<std::int64_t> messageRows(const std::optional<HistoryWalk>& walk) {
    std::vector<std::int64_t> rows;
    if (!walk) {
        for (std::int64_t row = 1; row <= 40; ++row) {
            rows.push_back(row);
        }
        return rows;
    }
    rows.push_back(1);
    for (std::int64_t row = std::max<std::int64_t>(2, walk->highestRow - walk->recentRows + 1);
         row <= walk->highestRow; ++row) {
        rows.push_back(row);
    }
    return rows;
}

fs::path writeDatabase(const fs::path& path, const std::optional<HistoryWalk>& walk) {
    fs::create_directories(path.parent_path());
    tern::testing::MessagesDatabaseBuilder builder(path);
    const std::int64_t handle = builder.addHandle("+15555550101");
    const std::int64_t chat = builder.addChat("chat-scene-1", 45, {handle});
    builder.execute("BEGIN");
    for (const std::int64_t row : messageRows(walk)) {
        tern::testing::MessagesDatabaseBuilder::Message message;
        message.rowID = row;
        message.text = "scene text " + std::to_string(row);
        message.handleID = handle;
        message.chatIDs = {chat};
        builder.addMessage(message);
    }
    builder.execute("COMMIT");
    builder.close();
    return path;
}

} // namespace

PanelSceneModel::PanelSceneModel(const PanelState& state)
    : m_configuration(sceneConfiguration())
    , m_settings(QString::fromStdString((m_directory / "settings.conf").string()))
    , m_browser(m_network) {
    build(state);
}

void PanelSceneModel::build(const PanelState& state) {
    fs::create_directories(m_directory / "tmp");
    if (state.wall) {
        tern::CardWallState walled;
        walled.wall = tern::CardWall{*state.wall, 1'700'000'000'000};
        tern::CardWallStore(m_settings).save(walled);
    }
    if (state.accountChanged) {
        // Some account was signed in on this computer before.
        m_settings.setString(
            AuthService::previousAccountKey,
            AuthService::accountDigest(QStringLiteral("scene-uid-earlier")).toStdString());
    }
    if (state.signedIn && !state.overBackend()) {
        Session session{QStringLiteral("scene-refresh-token"), QStringLiteral("scene-uid"),
                        state.email, state.handle};
        finish(m_keychain.write(QStringLiteral("session"), session.toJSONText()));
    }
    if (state.source) {
        state.source(m_directory / "source", m_settings);
    }
    const fs::path database = writeDatabase(m_directory / "chat.db", state.historyWalk);

    auto addressBook = std::make_unique<InMemoryAddressBook>();
    addressBook->setStatus(state.contacts);
    AppModel::Dependencies with;
    with.settings = &m_settings;
    with.keychain = &m_keychain;
    with.network = &m_network;
    with.clock = &m_clock;
    with.logSink = &m_log;
    if (state.overBackend()) {
        with.apiBaseURL = QString::fromStdString(testing::server().baseURL());
        with.webBaseURL = with.apiBaseURL;
        with.auth.openBrowser = m_browser.opener();
    } else {
        with.apiBaseURL = refusingURL();
        // The sign-in's page is "opened" and its state kept, so that a scene can answer it.
        with.auth.openBrowser = [this](const QUrl& page) {
            m_signInState = QUrlQuery(page).queryItemValue(QStringLiteral("state"));
            return true;
        };
    }
    with.auth.identityEndpoints = FirebaseIdentity::Endpoints{with.apiBaseURL, with.apiBaseURL};
    with.auth.openAccountPage = [](const QUrl&) { return true; };
    with.openURL = [](const QUrl&) { return true; };
    with.collection = CollectorService::Options{
        state.source ? std::nullopt : std::optional<fs::path>(database), m_directory / "tmp"};
    with.addressBook = std::move(addressBook);
    // Blocked until the scene's state is in place: nothing is scanned on the way there.
    m_readable = false;
    if (!state.source) {
        with.probeFullDiskAccess = [this] { return m_readable; };
    }
    with.isDebuggerAttached = [] { return false; };
    m_model = std::make_unique<AppModel>(std::move(with));
    AppModel& model = *m_model;
    m_browser.deliverTo(model.auth());

    finish(model.shutdown());
    finish(model.auth().waitForStoredSession());
    if (state.contacts != AddressBook::Status::notDetermined) {
        // Asking reads the answer the address book holds into the model.
        m_clock.setAutoAdvance(true);
        finish(model.allowContacts());
        m_clock.setAutoAdvance(false);
    }
    m_readable = state.readable;
    finish(model.refreshPermissions());
    if (state.overBackend()) {
        signInOverBackend(state);
    }
    if (state.historyWalk) {
        walkHistory(*state.historyWalk);
    }

    if (state.scanning) {
        // Its upload is refused and waits to be retried on a clock that stands still.
        model.collector().runScan(tern::CollectionMode::metadataOnly, tern::ThreadScope::allThreads,
                                  {}, std::nullopt, {}, m_scanStop.get_token());
        // The picture is taken once the scan has read its first batch and waits to send it.
        waitUntil([this] { return m_clock.pendingSleeps() > 0; });
    }
    if (state.scanned24h) {
        model.watermarks().setMessagesLast24hCount(*state.scanned24h);
        model.watermarks().setMessagesLast24hAt(m_clock.wallNow());
    }
    if (state.scanError) {
        model.collector().recordAbort(*state.scanError);
    }
    if (state.signingIn || state.signInCancelled || state.noAccount) {
        model.signIn();
        if (state.signInCancelled) {
            model.cancelSignIn();
        } else if (state.noAccount && m_signInState) {
            QUrl callback(QStringLiteral("vuvovuvad://callback"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("error"), QStringLiteral("no_account"));
            query.addQueryItem(QStringLiteral("state"), *m_signInState);
            callback.setQuery(query);
            model.auth().deliverCallback(callback);
        }
    }
}

void PanelSceneModel::signInOverBackend(const PanelState& state) {
    // An account of its own for every scene: the backend keeps what it was sent.
    static int accounts = 0;
    const std::string number = std::to_string(++accounts);
    const std::string account = "scene-account-" + number;
    devserver::DevServer& backend = testing::server();
    const auto text = [](const std::optional<QString>& value) {
        return value ? std::optional<std::string>(value->toStdString()) : std::nullopt;
    };
    backend.setProfile(account, {"scene-uid-" + number, text(state.email), text(state.handle)});
    backend.setLinkMode({devserver::DevServer::LinkMode::Kind::signIn, account, {}});
    finish(m_model->signIn());
    backend.setLinkMode({});
}

void PanelSceneModel::walkHistory(const HistoryWalk& walk) {
    CollectorService& collector = m_model->collector();
    collector.runScan(tern::CollectionMode::metadataOnly, tern::ThreadScope::allThreads, {},
                      std::nullopt, {}, m_scanStop.get_token());
    const auto pausesTaken = [this] {
        const std::vector<Clock::Duration>& sleeps = m_clock.sleepLog();
        return std::count(sleeps.begin(), sleeps.end(),
                          Clock::Duration(CollectorService::historyPause));
    };
    for (int batch = 1; batch <= walk.batches; ++batch) {
        const std::int64_t cursor = walk.highestRow + 1 - batch * CollectorService::batchLimit;
        waitUntil([&] {
            return m_model->watermarks().backfillCursor() == cursor && pausesTaken() >= batch;
        });
        if (batch < walk.batches) {
            m_clock.advance(walk.pause);
        }
    }
    if (walk.paused) {
        m_model->pause();
        m_clock.advance(walk.pause);
        waitUntil([&] { return !collector.isScanning(); });
    }
}

void PanelSceneModel::waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

PanelSceneModel::~PanelSceneModel() {
    if (m_model) {
        // Ends a scan that still waits, then a sign-in.
        m_scanStop.request_stop();
        while (m_model->collector().isScanning()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        finish(m_model->shutdown());
        m_model.reset();
    }
}

PanelSceneHost::PanelSceneHost(const PanelState& state, View view, double fontScale)
    : m_scene(std::make_unique<PanelSceneModel>(state))
    , m_view(nullptr) {
    const QFont desktop = QApplication::font();
    if (fontScale != 1.0) {
        QFont larger = desktop;
        larger.setPointSizeF(desktop.pointSizeF() * fontScale);
        QApplication::setFont(larger);
    }
    m_view =
        view ? view(*m_scene, this) : new PanelView(m_scene->model(), m_scene->windows(), this);
    // The view took its fonts from the desktop's as it was built.
    QApplication::setFont(desktop);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_view);
}

PanelSceneHost::~PanelSceneHost() {
    // The view goes first: the model must outlive it.
    delete m_view;
    m_scene.reset();
}

} // namespace vuvo::screenshots
