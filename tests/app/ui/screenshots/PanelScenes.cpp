#include "VuvoVuvad/ui/panel/ContactsConsentDialog.h"
#include "core/sources/MessageSourcePreferences.h"
#include "tests/app/ui/screenshots/PanelSceneModel.h"
#include "tests/app/ui/screenshots/Scene.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"

namespace vuvo::screenshots {

namespace {

namespace fs = std::filesystem;
using tern::testing::IPhoneBackupWriter;
using Reason = tern::CardWall::Reason;

Scene scene(QString name, PanelState state, PanelSceneHost::View view = {},
            double fontScale = 1.0) {
    return Scene{std::move(name),
                 [state = std::move(state), view = std::move(view),
                  fontScale]() -> std::unique_ptr<QWidget> {
                     return std::make_unique<PanelSceneHost>(state, view, fontScale);
                 }};
}

// The contacts question as it opens over the panel, drawn in place of its window.
QWidget* consentDialog(PanelSceneModel& scene, QWidget* parent) {
    auto* dialog = new ContactsConsentDialog(scene.model(), parent);
    dialog->setWindowFlags(Qt::Widget);
    return dialog;
}

PanelState signedOut() {
    PanelState state;
    state.signedIn = false;
    state.scanned24h.reset();
    return state;
}

fs::path phoneDatabase(const fs::path& folder) {
    const fs::path path = folder / "phone.db";
    fs::create_directories(folder);
    tern::testing::MessagesDatabaseBuilder builder(path);
    builder.addHandle("+15555550102");
    builder.close();
    return path;
}

// A folder of iPhone backups, chosen as the message source.
PanelState
fromBackups(std::function<void(const fs::path& folder, const fs::path& database)> write) {
    PanelState state;
    state.source = [write = std::move(write)](const fs::path& folder, tern::Defaults& settings) {
        const fs::path backups = folder / "Backups";
        fs::create_directories(backups);
        write(backups, phoneDatabase(folder));
        tern::MessageSourcePreferences(settings).choose(backups);
    };
    return state;
}

} // namespace

std::vector<Scene> panelScenes() {
    std::vector<Scene> scenes;
    scenes.push_back(scene(QStringLiteral("panel-collecting"), PanelState{}));
    {
        PanelState state;
        state.scanned24h.reset();
        scenes.push_back(scene(QStringLiteral("panel-no-scans-yet"), state));
    }
    {
        PanelState state;
        state.scanned24h = 0;
        scenes.push_back(scene(QStringLiteral("panel-nothing-in-a-day"), state));
    }
    {
        PanelState state;
        state.scanning = true;
        scenes.push_back(scene(QStringLiteral("panel-scanning"), state));
    }
    {
        PanelState state;
        state.scanError = QStringLiteral("The backend did not answer in time (the request timed "
                                         "out after 300 seconds). The next scan tries again.");
        scenes.push_back(scene(QStringLiteral("panel-scan-error"), state));
    }
    // The first walk through the history: early with a long way to go, halfway, nearly done,
    // and paused by the person, when the share stays and the time left goes.
    for (const auto& [name, walk] :
         {std::pair{QStringLiteral("panel-history-early"), HistoryWalk{.highestRow = 33'000,
                                                           .recentRows = 2'000,
                                                           .batches = 2,
                                                           .pause = std::chrono::seconds(560)}},
          std::pair{QStringLiteral("panel-history-halfway"), HistoryWalk{.highestRow = 2'400,
                                                             .recentRows = 2'400,
                                                             .batches = 2,
                                                             .pause = std::chrono::seconds(590)}},
          std::pair{QStringLiteral("panel-history-almost-done"),
                    HistoryWalk{.highestRow = 1'540, .recentRows = 1'540, .batches = 3}},
          std::pair{QStringLiteral("panel-history-paused"),
                    HistoryWalk{
                        .highestRow = 2'400, .recentRows = 2'400, .batches = 2, .paused = true}}}) {
        PanelState state;
        state.historyWalk = walk;
        scenes.push_back(scene(name, state));
    }
    {
        PanelState state;
        state.accountChanged = true;
        scenes.push_back(scene(QStringLiteral("panel-account-changed"), state));
    }
    {
        PanelState state;
        state.scanned24h = 1'234'567;
        state.email = QStringLiteral("dana.whitfield-longname.for.the.accounts.team@"
                                     "subsidiary.example-corporation.com");
        state.handle = QStringLiteral("dana.whitfield.accounts.team.subsidiary");
        scenes.push_back(scene(QStringLiteral("panel-long-address-large-count"), state));
    }
    {
        PanelState state;
        state.handle.reset();
        state.email.reset();
        scenes.push_back(scene(QStringLiteral("panel-signed-in-without-address"), state));
    }
    scenes.push_back(scene(QStringLiteral("panel-signed-out"), signedOut()));
    {
        PanelState state = signedOut();
        state.wall = Reason::trialExpired();
        scenes.push_back(scene(QStringLiteral("panel-signed-out-with-wall"), state));
    }
    {
        PanelState state = signedOut();
        state.signingIn = true;
        scenes.push_back(scene(QStringLiteral("panel-signing-in"), state));
    }
    {
        PanelState state = signedOut();
        state.signInCancelled = true;
        scenes.push_back(scene(QStringLiteral("panel-sign-in-error"), state));
    }
    {
        PanelState state = signedOut();
        state.noAccount = true;
        scenes.push_back(scene(QStringLiteral("panel-no-account"), state));
    }
    for (const auto& [name, reason] :
         {std::pair{QStringLiteral("panel-wall-trial-expired"), Reason::trialExpired()},
          std::pair{QStringLiteral("panel-wall-card-lost"), Reason::cardLost()},
          std::pair{QStringLiteral("panel-wall-tokens-exhausted"), Reason::tokensExhausted()},
          std::pair{QStringLiteral("panel-wall-other"), Reason::other("seat_limit")}}) {
        PanelState state;
        state.wall = reason;
        scenes.push_back(scene(name, state));
    }
    {
        // Nothing at the usual place and nothing chosen.
        PanelState state;
        state.source = [](const fs::path&, tern::Defaults&) {};
        state.scanned24h.reset();
        scenes.push_back(scene(QStringLiteral("panel-database-missing"), state));
    }
    {
        PanelState state;
        state.readable = false;
        scenes.push_back(scene(QStringLiteral("panel-database-not-readable"), state));
    }
    scenes.push_back(scene(QStringLiteral("panel-database-several-devices"),
                           fromBackups([](const fs::path& folder, const fs::path& database) {
                               IPhoneBackupWriter::write(folder / "00008030-000A1B2C3D4E5F60",
                                                         database, {.deviceName = "Dana's iPhone"});
                               IPhoneBackupWriter::write(folder / "00008101-000F6E5D4C3B2A10",
                                                         database,
                                                         {.deviceName = "Work iPhone",
                                                          .backupUnixSeconds = 1'702'000'000});
                           })));
    scenes.push_back(scene(QStringLiteral("panel-database-encrypted-backup"),
                           fromBackups([](const fs::path& folder, const fs::path& database) {
                               IPhoneBackupWriter::write(folder / "00008030-000A1B2C3D4E5F60",
                                                         database, {.encrypted = true});
                           })));
    scenes.push_back(scene(QStringLiteral("panel-database-backup-in-progress"),
                           fromBackups([](const fs::path& folder, const fs::path& database) {
                               IPhoneBackupWriter::write(
                                   folder / "00008030-000A1B2C3D4E5F60", database,
                                   {.status = IPhoneBackupWriter::Status::unfinished});
                           })));
    {
        PanelState state;
        state.contacts = AddressBook::Status::notDetermined;
        scenes.push_back(scene(QStringLiteral("panel-contacts-not-asked"), state));
    }
    {
        PanelState state;
        state.contacts = AddressBook::Status::denied;
        scenes.push_back(scene(QStringLiteral("panel-contacts-denied"), state));
    }
    {
        PanelState state;
        state.contacts = AddressBook::Status::notDetermined;
        scenes.push_back(scene(QStringLiteral("contacts-consent-dialog"), state, consentDialog));
    }
    // A larger desktop font in a panel of the same width: texts wrap, buttons go to a new row.
    {
        PanelState state = fromBackups([](const fs::path& folder, const fs::path& database) {
            IPhoneBackupWriter::write(folder / "00008030-000A1B2C3D4E5F60", database,
                                      {.deviceName = "Dana's iPhone"});
            IPhoneBackupWriter::write(folder / "00008101-000F6E5D4C3B2A10", database,
                                      {.deviceName = "Work iPhone"});
        });
        state.contacts = AddressBook::Status::denied;
        state.scanned24h = 1'234'567;
        scenes.push_back(scene(QStringLiteral("panel-larger-font-prompts"), state, {}, 1.4));
    }
    {
        PanelState state;
        state.wall = Reason::tokensExhausted();
        state.scanned24h = 1'234'567;
        state.email = QStringLiteral("dana.whitfield-longname.for.the.accounts.team@"
                                     "subsidiary.example-corporation.com");
        scenes.push_back(scene(QStringLiteral("panel-larger-font-wall"), state, {}, 1.4));
    }
    return scenes;
}

} // namespace vuvo::screenshots
