#pragma once

#include "VuvoVuvad/platform/Installation.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/update/MinisignPublicKey.h"
#include "VuvoVuvad/update/SoftwareVersion.h"
#include "VuvoVuvad/update/UpdateFeed.h"
#include "VuvoVuvad/update/UpdateInstaller.h"
#include "VuvoVuvad/update/UpdateTransfer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;

namespace tern {
class Defaults;
}

namespace vuvo {

class LogSink;
class Logger;
class WakeMonitor;

// The feed checker behind UpdaterService: checks the signed feed on a schedule and when asked,
// keeps what it found, and downloads, verifies and installs an update the person accepts.
//
// The schedule: a first check a few minutes after start when the last one is a day old or more,
// then once a day, each time with a random delay of up to an hour added so that copies started
// together do not all ask at once; also a minute after the computer wakes. It runs only while
// the automatic-check setting is on (kept in the settings, on until turned off) and only with a
// clock to wait on. A version the person skipped is not offered again; a newer one is.
//
// A main-thread object. Its phase and what goes with it are what the update window shows.
class UpdateController final : public QObject {
    Q_OBJECT

public:
    enum class Phase {
        idle,        // nothing to show
        checking,    // a check the person asked for runs
        upToDate,    // that check found nothing newer
        available,   // an update is waiting (availableUpdate())
        failed,      // the last step failed (failure())
        downloading, // the update is being downloaded (received(), total())
        installing,  // the verified update is being put in place
        relaunching, // installed; the new version starts
    };
    Q_ENUM(Phase)

    static constexpr std::chrono::hours checkInterval{24};
    static constexpr std::chrono::minutes maximumRandomDelay{60};
    static constexpr std::chrono::minutes startDelay{5};
    static constexpr std::chrono::minutes wakeDelay{1};

    // Settings keys.
    static constexpr const char* automaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr const char* lastCheckKey = "SULastCheckTime";
    static constexpr const char* skippedVersionKey = "SUSkippedVersion";
    // The publication date of the newest feed read: an older one is refused.
    static constexpr const char* newestFeedKey = "SUNewestFeedDate";

    struct Services {
        QNetworkAccessManager* network = nullptr;
        // None: no scheduled checks, only the ones asked for.
        Clock* clock = nullptr;
        // None: the settings live in memory for this run.
        tern::Defaults* settings = nullptr;
        WakeMonitor* wakeMonitor = nullptr;
        LogSink* logSink = nullptr;
        // Ends this copy and starts the installed one (the app model's relaunch()).
        std::function<void()> relaunch;
        // None: Installation::detect().
        std::optional<Installation> installation;
        // The version this copy is; none: the information dictionary's.
        std::optional<SoftwareVersion> currentVersion;
        // The C library this system has; none: gnu_get_libc_version().
        std::optional<SoftwareVersion> systemGlibc;
        // Where downloads go, a folder of this user's alone; empty: the cache folder's
        // vuvovuvad/updates.
        QString downloadFolder;
        UpdateInstaller::ProcessRunner runProcess;
        // The random part of each day's wait; empty: uniform up to maximumRandomDelay.
        std::function<Clock::Duration()> randomDelay;
        // Waited after start before the first check, when one is due.
        Clock::Duration firstCheckDelay = startDelay;
        UpdateTransfer::Limits limits;
    };

    // What the update window shows, at one moment.
    struct Snapshot {
        Phase phase = Phase::idle;
        std::optional<UpdateFeed::Release> update;
        std::optional<UpdateFeed::Package> package;
        QString failure;
        qint64 received = 0;
        qint64 total = 0;
        QString currentVersion;
        // What became of the last attempt to install the update shown (a cancelled download).
        QString notice;
    };

    UpdateController(QUrl feedURL, QByteArray publicKey, Services services,
                     QObject* parent = nullptr);
    ~UpdateController() override;

    Phase phase() const noexcept { return m_phase; }
    const std::optional<UpdateFeed::Release>& availableUpdate() const noexcept {
        return m_available;
    }
    // The package the update would be installed from (its size), when there is an update.
    std::optional<UpdateFeed::Package> availablePackage() const;
    // The sentence of the last failure, while the phase is failed.
    const QString& failure() const noexcept { return m_failure; }
    // Said with the update shown again after an attempt to install it ended without a failure
    // (the person cancelled the download); empty otherwise.
    const QString& notice() const noexcept { return m_notice; }
    qint64 received() const noexcept { return m_received; }
    qint64 total() const noexcept { return m_total; }
    const SoftwareVersion& currentVersion() const noexcept { return m_current; }
    Snapshot snapshot() const;
    const Installation& installation() const noexcept { return m_installation; }
    // When the last check (scheduled or asked for) ended; none before the first.
    std::optional<tern::Date> lastCheck() const;

    bool automaticallyChecks() const;
    void setAutomaticallyChecks(bool on);
    std::optional<SoftwareVersion> skippedVersion() const;
    // The publication date of the newest feed this copy has read; none before the first dated
    // one.
    std::optional<tern::Date> newestFeedDate() const;

    // Removes what earlier updates of a per-user install left (unfinished .partial folders, the
    // versions older than this one, once this one is `current`), then starts the schedule (with a
    // clock). Called once by UpdaterService.
    void start();

    // The person asked: a waiting update is shown at once, otherwise a check runs and its
    // outcome (an update, none, or why it failed) is the phase.
    void checkNow();
    // A scheduled check, now; what the schedule runs.
    QCoro::Task<void> scheduledCheck();

    // The update window's buttons.
    void install();
    void cancelDownload();
    void skipThisVersion();
    void remindMeLater();

Q_SIGNALS:
    void changed();
    void automaticallyChecksChanged();
    // A scheduled check found an update the person has not seen: the gentle reminder.
    void updateFoundInBackground();
    // The person is looking at the waiting update: the reminder is done.
    void updateShown();

private:
    static QCoro::Task<void> runSchedule(QPointer<UpdateController> self, std::stop_token stop);
    static QCoro::Task<void> runUserCheck(QPointer<UpdateController> self);
    static QCoro::Task<void> runInstall(QPointer<UpdateController> self);
    // Fetches and reads the feed; the best update for this copy, or none.
    static QCoro::Task<std::optional<UpdateFeed::Release>> check(QPointer<UpdateController> self);
    // What a check that ran to its end came to.
    struct CheckOutcome {
        std::optional<UpdateFeed::Release> found;
        // Why it failed; empty when it did not.
        QString failure;
    };
    // check() with its failure turned into a sentence; none when it was cancelled or this
    // controller went away meanwhile, which leaves nothing to say.
    static QCoro::Task<std::optional<CheckOutcome>> checkCaught(QPointer<UpdateController> self);

    void keep(QCoro::Task<void> task);
    void removeLeftovers();
    Clock::Duration nextWait();
    void nudge();
    void setPhase(Phase phase, QString notice = {});
    void fail(const QString& sentence);
    // Logs the failure after the step it ended (a phrase ending in ": ") and shows it.
    void logAndFail(const QString& step, const QString& sentence);
    // Refuses a feed older than the newest one read (a mirror replaying an outdated copy, so that
    // a fixed release is never seen), and otherwise remembers its date when it is newer.
    void acceptFeedDate(const UpdateFeed& feed);
    QString downloadFolder() const;

    QUrl m_feedURL;
    std::optional<MinisignPublicKey> m_key;
    QString m_keyProblem;
    Services m_services;
    Installation m_installation;
    SoftwareVersion m_current;
    SoftwareVersion m_glibc;
    std::unique_ptr<Logger> m_log;

    Phase m_phase = Phase::idle;
    std::optional<UpdateFeed::Release> m_available;
    QString m_failure;
    QString m_notice;
    qint64 m_received = 0;
    qint64 m_total = 0;
    bool m_checkRunning = false;
    // Kept in memory without a settings store.
    bool m_automaticInMemory = true;
    std::optional<tern::Date> m_lastCheckInMemory;
    std::optional<QString> m_skippedInMemory;
    std::optional<tern::Date> m_newestFeedInMemory;

    // The schedule: the random part drawn for the wait that runs, whether a wake asked for a
    // check, and how to cut the wait short when either the setting or a wake changes it.
    std::optional<Clock::Duration> m_roundDelay;
    bool m_woke = false;
    bool m_started = false;
    std::stop_source* m_wait = nullptr;
    std::stop_source m_lifetime;
    std::stop_source m_download;
    std::vector<QCoro::Task<void>> m_tasks;
};

} // namespace vuvo
