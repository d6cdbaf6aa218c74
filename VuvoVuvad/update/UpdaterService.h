#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

namespace vuvo {

// Decides once, at construction, whether this build may update itself, and keeps the one flag
// the status icon and the settings window show: an update found by a background check is waiting
// for the user.
//
// Self-update needs two build settings: the Ed25519 public key the feed's entries are signed with
// (SUPublicEDKey) and the feed's HTTPS address (SUFeedURL). Without either the service has no
// controller, every update control stays disabled, and configurationError says why.
//
// The feed checker (download, signature check, installation) is not built yet. With a valid
// configuration the controller holds the feed, the key and the automatic-check setting, and
// checkForUpdates() records the check; no request is made and no update is ever reported yet.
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
    // Reads the two settings from the information dictionary (Configuration::infoValue).
    explicit UpdaterService(QObject* parent = nullptr);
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
    bool hasController() const noexcept { return m_controller.has_value(); }

    // The automatic-check setting, kept in memory for this run (on at start). False and not
    // settable without a controller.
    bool automaticallyChecks() const noexcept;
    void setAutomaticallyChecks(bool automaticallyChecks);

    // A check the user asked for: records it in lastCheck. Does nothing without a controller.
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

private:
    // What the feed checker will run on. Present or not is decided in the constructor and never
    // changes, so the callbacks may test for it on any thread; only its automatic-check setting
    // changes later, on the main thread.
    struct Controller {
        QUrl feedURL;
        QByteArray publicKey; // base64, as configured
        bool automaticallyChecks = true;
    };

    void setUpdateAwaitingAttention(bool awaiting);

    std::optional<Controller> m_controller;
    std::optional<QString> m_configurationError;
    std::optional<QDateTime> m_lastCheck;
    bool m_updateAwaitingAttention = false;
};

} // namespace vuvo
