#pragma once

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "core/account/CardWall.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vuvo::screenshots {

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

    tern::testing::TemporaryDirectory m_directory;
    SettingsStore m_settings;
    InMemorySecretStore m_keychain;
    VirtualClock m_clock;
    MemoryLogSink m_log;
    QNetworkAccessManager m_network;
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
