#pragma once

#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/collection/HistoryEstimate.h"
#include "VuvoVuvad/collection/HistoryProgress.h"
#include "VuvoVuvad/collection/MessageRowRange.h"
#include "VuvoVuvad/collection/ScanSummary.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/log/Log.h"
#include "core/messages/CollectionMode.h"
#include "core/messages/MessagesCollector.h"
#include "core/messages/ThreadScope.h"
#include "core/sources/MessageSource.h"
#include "core/support/Date.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace tern {
class Defaults;
}

namespace vuvo {

class Clock;
class WatermarkStore;

// Runs one scan at a time: copies the Messages database, walks the history backwards once and
// then follows new messages forwards, batch by batch, uploads each batch (with the upload retry
// policy) and moves the persisted cursors only once the backend has acknowledged it. Every scan
// that starts ends in a ScanSummary at the front of a short history.
//
// Lives on the main thread, where its state changes and its signals are emitted. The copy, the
// database reads and the enrichment of records run on worker threads, one step at a time, so a
// scan stays strictly sequential while the event loop keeps running. The service must outlive
// every scan it runs.
class CollectorService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(bool isPaused READ isPaused NOTIFY isPausedChanged)
    Q_PROPERTY(QList<vuvo::ScanSummary> history READ history NOTIFY historyChanged)
    Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(bool hasScanned READ hasScanned NOTIFY hasScannedChanged)
    Q_PROPERTY(std::optional<vuvo::HistoryProgress> historyProgress READ historyProgress NOTIFY
                   historyProgressChanged)

public:
    // Where the scans read from and make their private copies.
    struct Options {
        // A database file every scan reads; none (the application): the message source chosen
        // in the settings (MessageSourcePreferences), read afresh for every scan.
        std::optional<std::filesystem::path> sourcePath;
        // The per-user temporary directory in the application.
        std::filesystem::path temporaryDirectory;

        static Options standard();
    };

    static constexpr int batchLimit = 500;
    // The wait after each history batch that uploaded records.
    static constexpr std::chrono::seconds historyPause{10};
    // The history keeps this many summaries, the newest.
    static constexpr qsizetype historyLimit = 50;
    // Settings key of the user's pause; a boolean.
    static constexpr const char* pausedKey = "collection.paused";

    // The error text of a scan stopped behind the card wall.
    static QString cardRequiredMessage();

    // Removes private copies that a crashed run left in the temporary directory and reads the
    // remembered pause from `settings`. The references must outlive the service.
    CollectorService(WatermarkStore& watermarkStore, IngestClient ingest, tern::Defaults& settings,
                     Clock& clock, LogSink& logSink, QObject* parent = nullptr);
    CollectorService(WatermarkStore& watermarkStore, IngestClient ingest, tern::Defaults& settings,
                     Clock& clock, LogSink& logSink, Options options, QObject* parent = nullptr);
    ~CollectorService() override;

    bool isScanning() const noexcept { return m_isScanning; }
    bool isPaused() const noexcept { return m_isPaused; }
    // Newest first.
    const QList<ScanSummary>& history() const noexcept { return m_history; }
    const std::optional<QString>& lastError() const noexcept { return m_lastError; }
    // Some scan has got as far as counting the last 24 hours.
    bool hasScanned() const;
    // Where the next scan reads: resolved afresh by every scan, so that a new backup, or another
    // file in the chosen place, is read as what it is then.
    tern::MessageSource source() const;

    // The row ids of the message table in the copy the last scan read; none before a scan has
    // opened one, or when its table was empty.
    const std::optional<MessageRowRange::Range>& messageRows() const noexcept {
        return m_messageRows;
    }
    // How far the history walk has got and about how long the rest takes, while it has not
    // finished and a scan has read the row ids it covers; none otherwise. Worked out afresh on
    // every call: the time left lapses when the walk stops moving.
    std::optional<HistoryProgress> historyProgress() const;
    // Signals historyProgressChanged when historyProgress() now reads differently from what was
    // last signalled (the walk has stalled since, for one).
    void refreshHistoryProgress();

    // One scan. Returns no summary, at once and without a trace, when a scan is already running
    // or collection is paused; otherwise the summary of the scan, which is also put at the front
    // of the history. Never throws. `stop` ends the pause between history batches (the scan then
    // finishes cleanly) and an upload in flight (the scan then fails with the cancellation); no
    // further batch is fetched once it is stopped.
    QCoro::Task<std::optional<ScanSummary>>
    runScan(tern::CollectionMode mode, tern::ThreadScope scope,
            std::unordered_set<std::string> knownHandleHints, std::optional<tern::Date> since,
            ContactBridge::IdentityIndex identityIndex, std::stop_token stop = {});

    // Records a scan skipped before it began (the handle digest could not be fetched): logs it,
    // makes it the last error and puts a summary at the front of the history, which keeps its
    // newest historyLimit entries also when only skipped scans come for a long time.
    void recordAbort(const QString& message);

    // Rewinds the cursors for a full re-scan. During a scan the rewind waits for the scan's end
    // (which comes before its next batch) so that the scan cannot overwrite it.
    void resetWatermark();
    // A rewind asked for during the running scan, not applied yet.
    bool isResetPending() const noexcept { return m_resetPending; }

    // The user's pause: no scan starts while it is on, and a running scan fetches no further
    // batch. Remembered in the settings, so it survives a restart.
    void pause();
    void resume();

    // Log-only notes about Contacts access, at the error level.
    void noteContactsUnavailable();
    void noteDebuggerBlocksPrompt();
    void noteContactsRequestIgnored();
    void noteContactsAddedNothing(std::int64_t scanned);

Q_SIGNALS:
    void isScanningChanged(bool isScanning);
    void isPausedChanged(bool isPaused);
    void historyChanged();
    void lastErrorChanged();
    void hasScannedChanged(bool hasScanned);
    void historyProgressChanged();

private:
    struct Scan;
    struct Retired;

    QCoro::Task<void> openDatabase(Scan& scan);
    QCoro::Task<void> countLast24Hours(Scan& scan);
    QCoro::Task<void> walkHistory(Scan& scan);
    QCoro::Task<void> followForward(Scan& scan);
    struct BatchRead;
    // One batch below (backfill) or above the bound, its records enriched and its upload body
    // encoded, all on a worker.
    QCoro::Task<BatchRead> readBatch(Scan& scan, std::int64_t bound, bool backfill);
    // Adds the batch to the totals and uploads its records, which it takes; returns whether it
    // had any to send (they are acknowledged by then).
    QCoro::Task<bool> handleBatch(Scan& scan, BatchRead& read);
    // Uploads records under the retry policy until acknowledged; a refusal as too large is met by
    // sending halves, down to a single record without its text. `payload`, when given, is the
    // records' upload body encoded beforehand.
    QCoro::Task<void> upload(Scan& scan, std::vector<tern::MessageRecord> records,
                             std::int64_t watermark, std::optional<EncodedJSON> payload);
    QCoro::Task<void> release(Scan& scan);
    // Whether the running scan may fetch another batch.
    bool mayFetch(const Scan& scan) const;
    void handleError(Scan& scan, const std::exception& error);
    ScanSummary finish(Scan& scan);
    // Puts the summary at the front of the history and drops the oldest beyond historyLimit.
    void addToHistory(const ScanSummary& summary);

    void applyPendingReset();
    void setScanning(bool scanning);
    void setLastError(std::optional<QString> error);
    void setPaused(bool paused);

    WatermarkStore& m_watermarks;
    IngestClient m_ingest;
    tern::Defaults& m_settings;
    Clock& m_clock;
    Logger m_log;
    Options m_options;

    bool m_isScanning = false;
    bool m_isPaused = false;
    bool m_resetPending = false;
    // A scan is in its history walk: the walk's pace is being measured.
    bool m_walkingHistory = false;
    std::optional<MessageRowRange::Range> m_messageRows;
    // Where the history walk's cursor was, over the pace window; started afresh by every walk.
    std::vector<HistoryEstimate::Sample> m_historySamples;
    // What historyProgressChanged last announced.
    std::optional<HistoryProgress> m_announcedProgress;
    QList<ScanSummary> m_history;
    std::optional<QString> m_lastError;
};

} // namespace vuvo
