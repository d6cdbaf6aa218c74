#pragma once

#include "VuvoVuvad/update/UpdateController.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

namespace vuvo {

// Decides once, at construction, whether this build may update itself, and keeps the one flag
// the status icon and the settings window show: an update found by a background check is waiting
// for the user.
//
// Self-update needs two build settings: the minisign public key the feed and its packages are
// signed with (SUPublicEDKey, Base64) and the feed's HTTPS address (SUFeedURL). Without either
// the service has no controller, every update control stays disabled, and configurationError
// says why. With both it owns the UpdateController, which checks the feed on its schedule and
// when asked, and downloads, verifies and installs what the person accepts.
//
// A main-thread object. The three reminder callbacks are the checker's hooks and may be called
// from any thread; the flag itself changes only on the main thread.
class UpdaterService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> configurationError READ configurationError NOTIFY
                   configurationErrorChanged)
    Q_PROPERTY(std::optional<QDateTime> lastCheck READ lastCheck WRITE setLastCheck NOTIFY
                   lastCheckChanged)
    Q_PROPERTY(bool updateAwaitingAttention READ updateAwaitingAttention NOTIFY
                   updateAwaitingAttentionChanged)
    Q_PROPERTY(bool automaticallyChecks READ automaticallyChecks WRITE setAutomaticallyChecks NOTIFY
                   automaticallyChecksChanged)

public:
    // Reads the two settings from the information dictionary (Configuration::infoValue). The
    // controller then has no network, clock or settings: checks fail, none is scheduled and the
    // automatic-check setting lives in memory.
    explicit UpdaterService(QObject* parent = nullptr);
    // The same decision; a controller runs on these services and starts its schedule.
    explicit UpdaterService(UpdateController::Services services, QObject* parent = nullptr);
    ~UpdaterService() override;

    // The log subsystem the update machinery writes under: the application identifier +
    // ".update".
    static QString logSubsystem();

    // Why self-update is off; none when it is on.
    std::optional<QString> configurationError() const { return m_configurationError; }

    // When the user last asked for a check; kept for the settings window, shown nowhere.
    std::optional<QDateTime> lastCheck() const { return m_lastCheck; }
    void setLastCheck(std::optional<QDateTime> lastCheck);

    // True while an update found by a background check waits for the user; never true without a
    // controller.
    bool updateAwaitingAttention() const { return m_updateAwaitingAttention; }

    // Whether the configuration allowed the updater to start.
    bool hasController() const noexcept { return m_controller != nullptr; }
    // The feed checker the update window shows; nullptr without a controller.
    UpdateController* controller() noexcept { return m_controller.get(); }
    const UpdateController* controller() const noexcept { return m_controller.get(); }

    // The automatic-check setting, kept in the settings (on until turned off). False and not
    // settable without a controller.
    bool automaticallyChecks() const noexcept;
    void setAutomaticallyChecks(bool automaticallyChecks);

    // A check the user asked for: records it in lastCheck, asks for the update window
    // (updateInterfaceRequested) and shows in it the waiting update or the check's outcome.
    // Does nothing without a controller.
    void checkForUpdates();

    // Reminder callbacks, callable from any thread.
    // Updates found by scheduled checks may be announced gently (the status icon), not with a
    // window in front of the user's work.
    bool supportsGentleReminders() const noexcept { return true; }
    // A scheduled check found an update; handleShowingUpdate tells whether the update interface
    // shows it itself. When it does not, the flag goes up on the main thread.
    void willHandleShowingUpdate(bool handleShowingUpdate);
    // The user opened the waiting update: the flag comes down on the main thread.
    void didGiveUserAttention();

Q_SIGNALS:
    void configurationErrorChanged();
    void lastCheckChanged();
    void updateAwaitingAttentionChanged();
    void automaticallyChecksChanged();
    // The person asked for a check: the update window should be shown.
    void updateInterfaceRequested();

private:
    void setUpdateAwaitingAttention(bool awaiting);

    // Present or not is decided in the constructor and never changes, so the callbacks may test
    // for it on any thread.
    std::unique_ptr<UpdateController> m_controller;
    std::optional<QString> m_configurationError;
    std::optional<QDateTime> m_lastCheck;
    bool m_updateAwaitingAttention = false;
};

} // namespace vuvo
