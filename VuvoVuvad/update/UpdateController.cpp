#include "VuvoVuvad/update/UpdateController.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/PrivateDirectory.h"
#include "VuvoVuvad/platform/WakeMonitor.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/update/UpdateError.h"
#include "core/support/CancellationError.h"
#include "core/support/Defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <gnu/libc-version.h>
#include <random>

namespace vuvo {
namespace {

using namespace std::chrono_literals;

// Sinks nothing, for a controller built without a log.
class SilentSink final : public LogSink {
public:
    void write(LogLevel, const QString&, const QString&) override {}
};

SilentSink& silentSink() {
    static SilentSink sink;
    return sink;
}

SoftwareVersion infoVersion() {
    const QString version =
        Configuration::infoValue(QString(Configuration::Keys::shortVersion), QStringLiteral("0"));
    const qint64 build =
        Configuration::infoValue(QString(Configuration::Keys::buildVersion), QStringLiteral("0"))
            .toLongLong();
    if (auto parsed = SoftwareVersion::parse(version, build)) {
        return *parsed;
    }
    return *SoftwareVersion::parse(QStringLiteral("0"));
}

SoftwareVersion systemGlibc() {
    if (auto parsed = SoftwareVersion::parse(QString::fromLatin1(gnu_get_libc_version()))) {
        return *parsed;
    }
    return *SoftwareVersion::parse(QStringLiteral("0"));
}

Clock::Duration uniformRandomDelay() {
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> seconds(
        0, std::chrono::duration_cast<std::chrono::seconds>(UpdateController::maximumRandomDelay)
                   .count() -
               1);
    return std::chrono::seconds(seconds(generator));
}

QString versionText(const SoftwareVersion& version) {
    return version.text() + QStringLiteral(" (build ") + QString::number(version.build()) + u')';
}

} // namespace

UpdateController::UpdateController(QUrl feedURL, QByteArray publicKey, Services services,
                                   QObject* parent)
    : QObject(parent)
    , m_feedURL(std::move(feedURL))
    , m_services(std::move(services))
    , m_installation(m_services.installation ? *m_services.installation : Installation::detect())
    , m_current(m_services.currentVersion ? *m_services.currentVersion : infoVersion())
    , m_glibc(m_services.systemGlibc ? *m_services.systemGlibc : systemGlibc())
    , m_log(std::make_unique<Logger>(m_services.logSink ? *m_services.logSink : silentSink(),
                                     QStringLiteral("update"))) {
    try {
        m_key = MinisignPublicKey::fromBase64(publicKey);
    } catch (const SignatureError& error) {
        m_keyProblem = QString::fromStdString(error.description());
    }
    if (!m_services.randomDelay) {
        m_services.randomDelay = uniformRandomDelay;
    }
    if (m_services.wakeMonitor) {
        connect(m_services.wakeMonitor, &WakeMonitor::didWake, this, [this] {
            m_woke = true;
            nudge();
        });
    }
}

UpdateController::~UpdateController() {
    m_download.request_stop();
    m_lifetime.request_stop();
}

void UpdateController::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    removeLeftovers();
    if (!m_services.clock) {
        return;
    }
    keep(runSchedule(QPointer<UpdateController>(this), m_lifetime.get_token()));
}

void UpdateController::removeLeftovers() {
    if (m_installation.kind != Installation::Kind::perUser) {
        return;
    }
    // Only once this version is the one `current` names: the update that led here has started.
    const QDir root(m_installation.root);
    const QFileInfo current(root.filePath(QStringLiteral("current")));
    if (!current.isSymLink() || current.symLinkTarget().isEmpty() ||
        QFileInfo(current.symLinkTarget()).fileName() != m_current.text()) {
        return;
    }
    QFile::remove(root.filePath(QStringLiteral("current.new")));
    const auto entries = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (entry.isSymLink()) {
            continue;
        }
        const bool partial = name.endsWith(QStringLiteral(".partial"));
        const auto version = SoftwareVersion::parse(name);
        // Unpacked by an update that did not finish, or a version this one replaced.
        if (partial || (version && version->text() != m_current.text() &&
                        *version < *SoftwareVersion::parse(m_current.text()))) {
            QDir(entry.absoluteFilePath()).removeRecursively();
            m_log->info(QStringLiteral("Removed %1 from the install folder.").arg(name));
        }
    }
}

void UpdateController::keep(QCoro::Task<void> task) {
    std::erase_if(m_tasks, [](const QCoro::Task<void>& done) { return done.isReady(); });
    m_tasks.push_back(std::move(task));
}

// Settings

bool UpdateController::automaticallyChecks() const {
    if (!m_services.settings) {
        return m_automaticInMemory;
    }
    return m_services.settings->boolean(automaticChecksKey).value_or(true);
}

void UpdateController::setAutomaticallyChecks(bool on) {
    if (automaticallyChecks() == on) {
        return;
    }
    if (m_services.settings) {
        m_services.settings->setBoolean(automaticChecksKey, on);
    } else {
        m_automaticInMemory = on;
    }
    m_log->info(on ? QStringLiteral("Automatic update checks turned on.")
                   : QStringLiteral("Automatic update checks turned off."));
    m_roundDelay.reset();
    nudge();
    Q_EMIT automaticallyChecksChanged();
}

std::optional<tern::Date> UpdateController::lastCheck() const {
    if (!m_services.settings) {
        return m_lastCheckInMemory;
    }
    return m_services.settings->date(lastCheckKey);
}

std::optional<SoftwareVersion> UpdateController::skippedVersion() const {
    std::optional<QString> text = m_skippedInMemory;
    if (m_services.settings) {
        if (const auto stored = m_services.settings->string(skippedVersionKey)) {
            text = QString::fromStdString(*stored);
        } else {
            text.reset();
        }
    }
    if (!text) {
        return std::nullopt;
    }
    // Stored as "version build".
    const qsizetype space = text->lastIndexOf(u' ');
    return SoftwareVersion::parse(text->left(space),
                                  space < 0 ? 0 : text->mid(space + 1).toLongLong());
}

std::optional<tern::Date> UpdateController::newestFeedDate() const {
    if (!m_services.settings) {
        return m_newestFeedInMemory;
    }
    return m_services.settings->date(newestFeedKey);
}

void UpdateController::acceptFeedDate(const UpdateFeed& feed) {
    std::optional<tern::Date> published;
    if (feed.published()) {
        published = tern::Date(std::chrono::milliseconds(feed.published()->toMSecsSinceEpoch()));
    }
    const std::optional<tern::Date> newest = newestFeedDate();
    // Every feed published since feeds carry a date has one, so one without it is older still.
    if (newest && (!published || *published < *newest)) {
        throw FeedError("The update feed is older than one this copy has already read, so it was "
                        "not used: the server may be replaying an outdated copy.");
    }
    if (!published || (newest && *published == *newest)) {
        return;
    }
    if (m_services.settings) {
        m_services.settings->setDate(newestFeedKey, *published);
    } else {
        m_newestFeedInMemory = published;
    }
}

std::optional<UpdateFeed::Package> UpdateController::availablePackage() const {
    if (!m_available) {
        return std::nullopt;
    }
    const auto it = m_available->packages.find(m_installation.packageFormat());
    if (it == m_available->packages.end()) {
        // A copy without an installer still shows the update; the archive tells its size.
        const auto any = m_available->packages.find(QStringLiteral("tar.gz"));
        return any == m_available->packages.end() ? std::nullopt : std::optional(any->second);
    }
    return it->second;
}

// State

UpdateController::Snapshot UpdateController::snapshot() const {
    return Snapshot{m_phase,    m_available, availablePackage(), m_failure,
                    m_received, m_total,     m_current.text(),   m_notice};
}

void UpdateController::setPhase(Phase phase, QString notice) {
    m_phase = phase;
    m_notice = std::move(notice);
    if (phase != Phase::failed) {
        m_failure.clear();
    }
    Q_EMIT changed();
}

void UpdateController::logAndFail(const QString& step, const QString& sentence) {
    m_log->error(step + sentence);
    fail(sentence);
}

void UpdateController::fail(const QString& sentence) {
    m_failure = sentence;
    m_notice.clear();
    m_phase = Phase::failed;
    Q_EMIT changed();
}

// The schedule

void UpdateController::nudge() {
    if (m_wait) {
        m_wait->request_stop();
    }
}

Clock::Duration UpdateController::nextWait() {
    if (m_woke) {
        return wakeDelay;
    }
    if (!m_roundDelay) {
        m_roundDelay = m_services.randomDelay();
    }
    const auto last = lastCheck();
    const tern::Date now = m_services.clock->wallNow();
    if (!last || *last > now || now - *last >= checkInterval) {
        return m_services.firstCheckDelay + *m_roundDelay;
    }
    const auto due = *last + checkInterval + *m_roundDelay;
    return std::max<Clock::Duration>(due - now, 0s);
}

QCoro::Task<void> UpdateController::runSchedule(QPointer<UpdateController> self,
                                                std::stop_token stop) {
    while (self && !stop.stop_requested()) {
        // Waits while checks are off for as long as nothing changes it; a long wait that the
        // setting's change cuts short.
        const bool on = self->automaticallyChecks();
        if (!on) {
            // A wake while checks are off asks for nothing once they are on again.
            self->m_woke = false;
        }
        const Clock::Duration wait = on ? self->nextWait() : Clock::Duration(24h * 365);
        std::stop_source round;
        const std::stop_callback forward(stop, [&round] { round.request_stop(); });
        self->m_wait = &round;
        Clock* const clock = self->m_services.clock;
        bool elapsed = true;
        try {
            co_await clock->sleep(wait, round.get_token());
        } catch (const tern::CancellationError&) {
            elapsed = false;
        }
        if (!self || stop.stop_requested()) {
            co_return;
        }
        self->m_wait = nullptr;
        if (!elapsed || !on || !self->automaticallyChecks()) {
            continue;
        }
        self->m_woke = false;
        self->m_roundDelay.reset();
        co_await self->scheduledCheck();
    }
}

QCoro::Task<void> UpdateController::scheduledCheck() {
    QPointer<UpdateController> self(this);
    if (m_checkRunning || m_phase == Phase::downloading || m_phase == Phase::installing ||
        m_phase == Phase::relaunching) {
        co_return;
    }
    auto task = checkCaught(self);
    const std::optional<CheckOutcome> outcome = co_await std::move(task);
    if (!outcome) {
        co_return;
    }
    if (!outcome->failure.isEmpty()) {
        self->m_log->error(QStringLiteral("The scheduled update check failed: ") +
                           outcome->failure);
        co_return;
    }
    const std::optional<UpdateFeed::Release>& found = outcome->found;
    if (!found) {
        co_return;
    }
    const bool isNew = !self->m_available || !(self->m_available->version == found->version);
    self->m_available = found;
    if (self->m_phase == Phase::idle || self->m_phase == Phase::upToDate ||
        self->m_phase == Phase::failed || self->m_phase == Phase::available) {
        self->setPhase(Phase::available);
    }
    if (isNew) {
        self->m_log->notice(
            QStringLiteral("Version %1 is available.").arg(versionText(found->version)));
    }
    Q_EMIT self->updateFoundInBackground();
}

QCoro::Task<std::optional<UpdateController::CheckOutcome>>
UpdateController::checkCaught(QPointer<UpdateController> self) {
    CheckOutcome outcome;
    try {
        auto task = check(self);
        outcome.found = co_await std::move(task);
    } catch (const tern::CancellationError&) {
        co_return std::nullopt;
    } catch (const std::exception& error) {
        outcome.failure = describe(error);
    }
    if (!self) {
        co_return std::nullopt;
    }
    co_return outcome;
}

QCoro::Task<std::optional<UpdateFeed::Release>>
UpdateController::check(QPointer<UpdateController> self) {
    if (!self->m_key) {
        throw FeedError(self->m_keyProblem.toStdString());
    }
    self->m_checkRunning = true;
    const QUrl feedURL = self->m_feedURL;
    std::optional<UpdateFeed> feed;
    try {
        auto fetch =
            UpdateTransfer::fetchFeed(self->m_services.network, feedURL, *self->m_key,
                                      self->m_services.limits, self->m_lifetime.get_token());
        feed = co_await std::move(fetch);
    } catch (...) {
        if (self) {
            self->m_checkRunning = false;
        }
        throw;
    }
    if (!self) {
        throw tern::CancellationError();
    }
    self->m_checkRunning = false;
    self->acceptFeedDate(*feed);
    const tern::Date now = self->m_services.clock
                               ? self->m_services.clock->wallNow()
                               : std::chrono::time_point_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now());
    if (self->m_services.settings) {
        self->m_services.settings->setDate(lastCheckKey, now);
    } else {
        self->m_lastCheckInMemory = now;
    }
    QString format = self->m_installation.packageFormat();
    if (format.isEmpty()) {
        format = QStringLiteral("tar.gz");
    }
    auto best = feed->bestUpdate(self->m_current, self->m_glibc, format, self->skippedVersion());
    self->m_log->info(best ? QStringLiteral("Checked for updates: %1 is available.")
                                 .arg(versionText(best->version))
                           : QStringLiteral("Checked for updates: this version is the newest."));
    co_return best;
}

// What the person asks for

void UpdateController::checkNow() {
    if (m_checkRunning || m_phase == Phase::downloading || m_phase == Phase::installing ||
        m_phase == Phase::relaunching) {
        Q_EMIT changed();
        return;
    }
    if (m_available) {
        setPhase(Phase::available);
        Q_EMIT updateShown();
        return;
    }
    setPhase(Phase::checking);
    keep(runUserCheck(QPointer<UpdateController>(this)));
}

QCoro::Task<void> UpdateController::runUserCheck(QPointer<UpdateController> self) {
    auto task = checkCaught(self);
    const std::optional<CheckOutcome> outcome = co_await std::move(task);
    if (!outcome) {
        co_return;
    }
    if (!outcome->failure.isEmpty()) {
        self->logAndFail(QStringLiteral("The update check failed: "), outcome->failure);
        co_return;
    }
    const std::optional<UpdateFeed::Release>& found = outcome->found;
    self->m_available = found;
    if (!found) {
        self->setPhase(Phase::upToDate);
        co_return;
    }
    self->setPhase(Phase::available);
    Q_EMIT self->updateShown();
}

void UpdateController::install() {
    if (m_phase != Phase::available || !m_available) {
        return;
    }
    if (const QString reason = m_installation.cannotInstallReason(); !reason.isEmpty()) {
        fail(reason);
        return;
    }
    if (!m_available->packages.contains(m_installation.packageFormat())) {
        fail(QStringLiteral("This update has no package for how this copy was installed."));
        return;
    }
    m_download = std::stop_source();
    m_received = 0;
    m_total = m_available->packages.at(m_installation.packageFormat()).size;
    setPhase(Phase::downloading);
    keep(runInstall(QPointer<UpdateController>(this)));
}

QString UpdateController::downloadFolder() const {
    if (!m_services.downloadFolder.isEmpty()) {
        return m_services.downloadFolder;
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/vuvovuvad/updates");
}

QCoro::Task<void> UpdateController::runInstall(QPointer<UpdateController> self) {
    const UpdateFeed::Release release = *self->m_available;
    const QString format = self->m_installation.packageFormat();
    const UpdateFeed::Package package = release.packages.at(format);
    const QString version = release.version.text();
    std::unique_ptr<QTemporaryDir> folder;
    try {
        const QString parent = self->downloadFolder();
        PrivateDirectory::prepare(parent);
        // QTemporaryDir makes the folder 0700, under a parent of this user's alone.
        folder = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/download-XXXXXX"));
        if (!folder->isValid()) {
            throw PackageError("The folder to download the update into could not be made.");
        }
        const QString fileName =
            QStringLiteral("vuvovuvad-") + version +
            (format == QStringLiteral("deb") ? QStringLiteral(".deb") : QStringLiteral(".tar.gz"));
        const auto progress = [self](qint64 received, qint64 total) {
            if (self) {
                self->m_received = received;
                self->m_total = total > 0 ? total : self->m_total;
                Q_EMIT self->changed();
            }
        };
        auto download = UpdateTransfer::downloadPackage(
            self->m_services.network, package, *self->m_key, folder->path(), fileName, progress,
            self->m_services.limits, self->m_download.get_token());
        const QString file = co_await std::move(download);
        if (!self) {
            co_return;
        }
        self->setPhase(Phase::installing);
        self->m_log->notice(
            QStringLiteral("Installing version %1.").arg(versionText(release.version)));
        UpdateInstaller installer(self->m_installation, self->m_services.runProcess);
        auto installing = installer.install(file, version);
        co_await std::move(installing);
    } catch (const tern::CancellationError&) {
        if (self) {
            self->m_log->info(QStringLiteral("The update's download was cancelled."));
            self->setPhase(self->m_available ? Phase::available : Phase::idle,
                           QStringLiteral("The download was cancelled, so nothing was installed."));
        }
        co_return;
    } catch (const std::exception& error) {
        if (self) {
            self->logAndFail(QStringLiteral("The update was not installed: "), describe(error));
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    self->m_log->notice(
        QStringLiteral("Version %1 is installed; starting it.").arg(versionText(release.version)));
    self->setPhase(Phase::relaunching);
    if (self->m_services.relaunch) {
        self->m_services.relaunch();
    }
}

void UpdateController::cancelDownload() {
    if (m_phase == Phase::downloading) {
        m_download.request_stop();
    }
}

void UpdateController::skipThisVersion() {
    if (!m_available || m_phase == Phase::downloading || m_phase == Phase::installing ||
        m_phase == Phase::relaunching) {
        return;
    }
    const QString stored =
        m_available->version.text() + u' ' + QString::number(m_available->version.build());
    if (m_services.settings) {
        m_services.settings->setString(skippedVersionKey, stored.toStdString());
    } else {
        m_skippedInMemory = stored;
    }
    m_log->info(QStringLiteral("Version %1 will not be offered again.")
                    .arg(versionText(m_available->version)));
    m_available.reset();
    setPhase(Phase::idle);
    Q_EMIT updateShown();
}

void UpdateController::remindMeLater() {
    if (m_phase == Phase::downloading || m_phase == Phase::installing ||
        m_phase == Phase::relaunching) {
        return;
    }
    setPhase(Phase::idle);
    Q_EMIT updateShown();
}

} // namespace vuvo
