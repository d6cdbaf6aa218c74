#pragma once

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "core/account/CardWall.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vuvo::screenshots {

// The first walk through the history, over the reference backend. The database holds one old
// message at row 1 and `recentRows` rows up to row `highestRow`, so that the walk covers the whole
// span in row ids while it reads only the recent rows. The picture is taken in the pause after
// `batches` batches, each pause lasting `pause` on the scene's clock (a slow upload makes it last
// longer than the walk's own ten seconds).
struct HistoryWalk {
    std::int64_t highestRow = 0;
    int recentRows = 0;
    int batches = 0;
    std::chrono::seconds pause{10};
    // The person paused collection after the last batch: the scan has ended.
    bool paused = false;
};

// The state one picture of the panel shows.
struct PanelState {
    bool signedIn = true;
    std::optional<QString> email = QStringLiteral("dana.whitfield@example.com");
    std::optional<QString> handle = QStringLiteral("dana");
    // What the probe of the message source answers, unless `source` makes a real one.
    bool readable = true;
    // Writes a message source into `folder` and chooses it in the settings; the real probe then
    // looks at it.
    std::function<void(const std::filesystem::path& folder, tern::Defaults& settings)> source;
    AddressBook::Status contacts = AddressBook::Status::authorized;
    std::optional<tern::CardWall::Reason> wall;
    // Messages scanned in the last 24 hours; none: no scan has counted them yet.
    std::optional<std::int64_t> scanned24h = 214;
    // The newest scan's error.
    std::optional<QString> scanError;
    // A scan is running (it waits for the backend while the picture is taken).
    bool scanning = false;
    // A sign-in waits for the browser; or one ended cancelled; or found no account.
    bool signingIn = false;
    bool signInCancelled = false;
    bool noAccount = false;
    // These two sign in through the reference backend, as `email` and `handle`, instead of
    // finding a stored session: a walk that scans, or a sign-in into another account than the one
    // before.
    std::optional<HistoryWalk> historyWalk;
    bool accountChanged = false;

    bool overBackend() const { return historyWalk.has_value() || accountChanged; }
};

// An app model in that state, built from the real parts over a backend that is not there (every
// request is refused at once), with its scan loop stopped so that the picture keeps still.
class PanelSceneModel {
public:
    explicit PanelSceneModel(const PanelState& state);
    ~PanelSceneModel();

    AppModel& model() { return *m_model; }
    WindowDirector& windows() { return m_windows; }

private:
    void build(const PanelState& state);
    void signInOverBackend(const PanelState& state);
    void walkHistory(const HistoryWalk& walk);
    // Runs the event loop until `done` holds, for ten seconds at the most.
    static void waitUntil(const std::function<bool()>& done);

    // The build's settings with a fixed version, so that the pictures do not change with a
    // release, and the key the reference backend's identity stand-in wants.
    Configuration::InfoDictionaryOverride m_configuration;
    tern::testing::TemporaryDirectory m_directory;
    SettingsStore m_settings;
    InMemorySecretStore m_keychain;
    VirtualClock m_clock;
    MemoryLogSink m_log;
    QNetworkAccessManager m_network;
    // Follows the sign-in page of the reference backend, for the scenes over it.
    testing::FakeBrowser m_browser;
    WindowDirector m_windows;
    bool m_readable = true;
    std::optional<QString> m_signInState;
    std::stop_source m_scanStop;
    std::unique_ptr<AppModel> m_model;
};

// A view over a scene model, which it owns and outlives: the panel, or another view of the model.
class PanelSceneHost final : public QWidget {
public:
    using View = std::function<QWidget*(PanelSceneModel& scene, QWidget* parent)>;

    // `fontScale` enlarges the desktop's font while the view is built, as a person who chose a
    // larger font has it.
    explicit PanelSceneHost(const PanelState& state, View view = {}, double fontScale = 1.0);
    ~PanelSceneHost() override;

private:
    std::unique_ptr<PanelSceneModel> m_scene;
    QWidget* m_view;
};

} // namespace vuvo::screenshots
