#include "VuvoVuvad/collection/CollectorService.h"

#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/collection/MessageHighWater.h"
#include "VuvoVuvad/collection/MessageRowRange.h"
#include "VuvoVuvad/collection/UploadRetryPolicy.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/contacts/IdentityEnrichment.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/Offload.h"
#include "core/account/CardWallSignal.h"
#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceError.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/support/CancellationError.h"
#include "core/support/Defaults.h"
#include "core/support/Error.h"

#include <QLocale>
#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <utility>

namespace vuvo {

namespace {

using Batch = tern::MessagesCollector::Batch;
using IdentityIndex = ContactBridge::IdentityIndex;

// Everything one scan reads from: the private copy, its connection and the collector on it.
// Built and used on worker threads, one step at a time, and released at the end of the scan;
// members go in reverse order, so the copy is removed last.
struct ScanSession {
    std::unique_ptr<tern::ChatDatabaseSnapshot> snapshot;
    std::unique_ptr<tern::SQLiteDatabase> database;
    std::unique_ptr<tern::MessagesCollector> collector;
    std::int64_t highWater = 0;
    std::optional<MessageRowRange::Range> rows;
};

QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// A batch the backend refused as too large (HTTP 413) would be refused again on every scan, and
// nothing behind it would ever be sent. It goes out in halves instead; a single record that is
// still too large goes without its text, flagged as having one that could not be given.
constexpr int payloadTooLarge = 413;

using Records = std::vector<tern::MessageRecord>;

struct Part {
    Records records;
    std::int64_t watermark = 0;
};

bool isTooLarge(const std::exception& error) {
    const auto* apiError = dynamic_cast<const APIError*>(&error);
    return apiError != nullptr && apiError->status() == payloadTooLarge;
}

bool canShrink(const Records& records) {
    return records.size() > 1 || (records.size() == 1 && records.front().body.has_value());
}

std::int64_t newestRow(std::span<const tern::MessageRecord> records) {
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const tern::MessageRecord& record : records) {
        newest = std::max(newest, record.rowID);
    }
    return newest;
}

// The records move into the halves, so a large text is held once however deep the halving goes.
// The half holding the batch's newest record carries the batch's watermark (which also covers
// rows that were not sent); the other half covers up to its own newest record.
std::pair<Part, Part> halves(Records records, std::int64_t watermark) {
    const auto middle = static_cast<std::ptrdiff_t>(records.size() / 2);
    const std::span<const tern::MessageRecord> all(records);
    const std::int64_t newestFirst = newestRow(all.first(static_cast<std::size_t>(middle)));
    const std::int64_t newestSecond = newestRow(all.subspan(static_cast<std::size_t>(middle)));
    const bool newestInFirst = newestFirst > newestSecond;

    Records second(std::make_move_iterator(records.begin() + middle),
                   std::make_move_iterator(records.end()));
    records.erase(records.begin() + middle, records.end());
    return {Part{std::move(records), newestInFirst ? watermark : newestFirst},
            Part{std::move(second), newestInFirst ? newestSecond : watermark}};
}

} // namespace

// Acknowledged batches and their bodies, waiting to be freed on a worker.
struct CollectorService::Retired {
    std::vector<Records> records;
    std::vector<EncodedJSON> payloads;
};

// A batch as the worker hands it over: the records, and the body that uploads them (absent when
// there is nothing to send, or when a text could not be encoded and the upload is to fail as it
// always did).
struct CollectorService::BatchRead {
    Batch batch;
    std::optional<EncodedJSON> payload;
};

// The working values of one scan; they live in runScan's frame.
struct CollectorService::Scan {
    tern::CollectionMode mode = tern::CollectionMode::metadataOnly;
    std::stop_token stop;
    tern::Date startedAt{};
    std::unique_ptr<ScanSession> session;
    // Shared with the worker that reads a batch; never changed once built.
    std::shared_ptr<const tern::MessagesCollector::Options> options;
    // Absent when the index is empty: then records go out as the collector made them.
    std::shared_ptr<const IdentityIndex> identityIndex;
    // What acknowledged uploads are done with. Freeing half a megabyte of small strings a batch
    // is work of its own, and they came from the worker's heap: the worker that reads the next
    // batch (or releases the scan) frees them, not the main thread.
    Retired retired;

    std::int64_t examined = 0;
    std::int64_t skippedOutOfScope = 0;
    std::int64_t sent = 0;
    std::int64_t collected = 0;
    std::int64_t undecodable = 0;
    std::int64_t notUserContent = 0;

    std::optional<QString> errorText;
    bool cardRequired = false;
    bool transient = false;
};

CollectorService::Options CollectorService::Options::standard() {
    return Options{std::nullopt, tern::ChatDatabaseSnapshot::temporaryDirectory()};
}

QString CollectorService::cardRequiredMessage() {
    return QStringLiteral("Paused: the account needs a payment method on file.");
}

CollectorService::CollectorService(WatermarkStore& watermarkStore, IngestClient ingest,
                                   tern::Defaults& settings, Clock& clock, LogSink& logSink,
                                   QObject* parent)
    : CollectorService(watermarkStore, std::move(ingest), settings, clock, logSink,
                       Options::standard(), parent) {}

CollectorService::CollectorService(WatermarkStore& watermarkStore, IngestClient ingest,
                                   tern::Defaults& settings, Clock& clock, LogSink& logSink,
                                   Options options, QObject* parent)
    : QObject(parent)
    , m_watermarks(watermarkStore)
    , m_ingest(std::move(ingest))
    , m_settings(settings)
    , m_clock(clock)
    , m_log(logSink, QStringLiteral("collector"))
    , m_options(std::move(options)) {
    // A run that crashed mid-scan never removed its copy. No scan can be running yet, so every
    // copy there belongs to an earlier run.
    const std::size_t removed =
        tern::ChatDatabaseSnapshot::removeLeftovers(m_options.temporaryDirectory);
    if (removed > 0) {
        m_log.info(QStringLiteral("removed %1 private copies of the Messages database left by an "
                                  "earlier run")
                       .arg(removed));
    }
    m_isPaused = m_settings.boolean(pausedKey).value_or(false);

    // The cursors move the history's progress: a batch, a rewind, the walk's end.
    const auto refresh = [this] { refreshHistoryProgress(); };
    connect(&m_watermarks, &WatermarkStore::backfillCursorChanged, this, refresh);
    connect(&m_watermarks, &WatermarkStore::backfillDoneChanged, this, refresh);
    connect(&m_watermarks, &WatermarkStore::watermarkChanged, this, refresh);
}

CollectorService::~CollectorService() = default;

bool CollectorService::hasScanned() const {
    return m_watermarks.hasScanned();
}

std::optional<HistoryProgress> CollectorService::historyProgress() const {
    if (!m_messageRows || m_watermarks.backfillDone()) {
        return std::nullopt;
    }
    // The walk began at the newest row of its first batch, which seeded the watermark; rows
    // above it are the forward phase's. Before that batch it begins at the newest row there is.
    MessageRowRange::Range span = *m_messageRows;
    if (const std::int64_t seeded = m_watermarks.watermark(); seeded > 0) {
        span.highest = std::min(span.highest, seeded);
    }
    const HistoryEstimate::Input input{
        .span = span,
        .cursor = m_watermarks.backfillCursor(),
        .samples = m_historySamples,
        .now = m_clock.now(),
        .walking = m_walkingHistory,
    };
    return HistoryEstimate::estimate(input, QLocale());
}

void CollectorService::refreshHistoryProgress() {
    std::optional<HistoryProgress> progress = historyProgress();
    if (progress == m_announcedProgress) {
        return;
    }
    m_announcedProgress = std::move(progress);
    Q_EMIT historyProgressChanged();
}

tern::MessageSource CollectorService::source() const {
    if (m_options.sourcePath) {
        return tern::MessageSource(*m_options.sourcePath);
    }
    return tern::MessageSourcePreferences(m_settings).source();
}

QCoro::Task<std::optional<ScanSummary>>
CollectorService::runScan(tern::CollectionMode mode, tern::ThreadScope scope,
                          std::unordered_set<std::string> knownHandleHints,
                          std::optional<tern::Date> since,
                          ContactBridge::IdentityIndex identityIndex, std::stop_token stop) {
    // Tested and set before the first suspension, so two scans never overlap.
    if (m_isScanning || m_isPaused) {
        co_return std::nullopt;
    }
    setScanning(true);
    setLastError(std::nullopt);

    Scan scan;
    scan.mode = mode;
    scan.stop = std::move(stop);
    scan.startedAt = m_clock.wallNow();
    m_log.info(QStringLiteral("scan starting (mode=%1, scope=%2, known contacts=%3)")
                   .arg(text(tern::toString(mode)), text(tern::toString(scope)),
                        QString::number(knownHandleHints.size())));

    try {
        // Left over when applying it at the end of the previous scan failed.
        if (m_resetPending) {
            m_watermarks.reset();
            m_resetPending = false;
        }
        co_await openDatabase(scan);
        co_await countLast24Hours(scan);
        scan.options = std::make_shared<const tern::MessagesCollector::Options>(
            tern::MessagesCollector::Options{
                .mode = mode,
                .scope = scope,
                .batchLimit = batchLimit,
                .knownHandleHints = std::move(knownHandleHints),
                .since = since,
            });
        if (!identityIndex.empty()) {
            scan.identityIndex = std::make_shared<const IdentityIndex>(std::move(identityIndex));
        }
        co_await walkHistory(scan);
        co_await followForward(scan);
    } catch (const std::exception& error) {
        handleError(scan, error);
    } catch (...) {
        handleError(scan, tern::Error("The scan failed for an unknown reason."));
    }

    co_await release(scan);
    co_return finish(scan);
}

QCoro::Task<void> CollectorService::openDatabase(Scan& scan) {
    // GCC 12 mishandles temporaries with destructors inside a co_await expression, so the work
    // and its task are named first, here and below.
    // The source is resolved on the worker too: a backup's property lists and file list are
    // read there.
    auto open = [source = source(), temporary = m_options.temporaryDirectory] {
        auto session = std::make_unique<ScanSession>();
        session->snapshot = source.snapshot(temporary);
        session->database =
            std::make_unique<tern::SQLiteDatabase>(session->snapshot->databasePath());
        session->collector = std::make_unique<tern::MessagesCollector>(*session->database);
        session->highWater = MessageHighWater::read(*session->database);
        session->rows = MessageRowRange::read(*session->database);
        return session;
    };
    QCoro::Task<std::unique_ptr<ScanSession>> opening = offload(std::move(open));
    scan.session = co_await std::move(opening);
    m_messageRows = scan.session->rows;

    // Row ids of a replaced database (restored from a backup, migrated, downloaded again) start
    // over; a watermark above all of them would hide every new message for ever.
    if (scan.session->highWater < m_watermarks.watermark()) {
        m_log.notice(QStringLiteral(
            "The Messages database was replaced since the last scan: its row ids now end below "
            "the stored watermark, so the cursors were rewound and the whole history is read "
            "again."));
        m_watermarks.reset();
    }
}

QCoro::Task<void> CollectorService::countLast24Hours(Scan& scan) {
    const tern::Date since = m_clock.wallNow() - std::chrono::seconds(86400);
    std::optional<std::int64_t> count;
    try {
        QCoro::Task<std::int64_t> counting =
            offload([collector = scan.session->collector.get(), since] {
                return collector->countMessages(since);
            });
        count = co_await std::move(counting);
    } catch (const std::exception&) {
        // The figure is only shown in the menu; the scan goes on without it.
    }
    if (!count) {
        co_return;
    }
    const bool hadScanned = hasScanned();
    m_watermarks.setMessagesLast24hCount(*count);
    m_watermarks.setMessagesLast24hAt(m_clock.wallNow());
    if (!hadScanned) {
        Q_EMIT hasScannedChanged(true);
    }
}

bool CollectorService::mayFetch(const Scan& scan) const {
    return !m_isPaused && !m_resetPending && !scan.stop.stop_requested();
}

QCoro::Task<CollectorService::BatchRead> CollectorService::readBatch(Scan& scan, std::int64_t bound,
                                                                     bool backfill) {
    // The upload body is encoded here too, with the records still hot in the cache, so that the
    // main thread only sends it.
    return offload([collector = scan.session->collector.get(), options = scan.options,
                    index = scan.identityIndex, bound, backfill,
                    client = IngestClient::clientIdentifier().toStdString(),
                    retired = std::exchange(scan.retired, {})]() mutable {
        // Before the new batch is read, so that its records reuse the memory.
        retired = {};
        BatchRead read{backfill ? collector->collectBackfill(bound, *options)
                                : collector->collect(bound, *options),
                       std::nullopt};
        if (index) {
            IdentityEnrichment(*index).apply(read.batch.records);
        }
        if (!read.batch.records.empty()) {
            read.payload =
                IngestClient::encodePayload(read.batch.records, read.batch.highWatermark, client);
        }
        return read;
    });
}

QCoro::Task<void> CollectorService::walkHistory(Scan& scan) {
    if (m_watermarks.backfillDone()) {
        co_return;
    }
    std::int64_t cursor = m_watermarks.backfillCursor();
    bool seeded = false;
    // The pace is this walk's own: the time between two scans is no part of it.
    m_historySamples.clear();
    HistoryEstimate::record(m_historySamples, {m_clock.now(), cursor});
    m_walkingHistory = true;
    refreshHistoryProgress();
    while (mayFetch(scan)) {
        BatchRead read = co_await readBatch(scan, cursor, true);
        const bool uploaded = co_await handleBatch(scan, read);
        const Batch& batch = read.batch;

        // The newest row the walk saw becomes the start of the forward phase; a resumed walk
        // reads below it and must not lower it.
        if (!seeded && batch.scanned >= 1) {
            if (m_watermarks.watermark() < batch.highWatermark) {
                m_watermarks.setWatermark(batch.highWatermark);
            }
            seeded = true;
        }
        cursor = batch.lowWatermark;
        // Taken before the cursor is stored, whose change announces the progress with it.
        HistoryEstimate::record(m_historySamples, {m_clock.now(), cursor});
        m_watermarks.setBackfillCursor(cursor);
        if (!batch.hasMore) {
            m_watermarks.setBackfillDone(true);
        }
        // On disk before anything further is read, so that a crash resumes after this batch.
        co_await m_watermarks.durable();
        if (!batch.hasMore) {
            co_return;
        }
        if (uploaded) {
            try {
                QCoro::Task<void> pause = m_clock.sleep(historyPause, scan.stop);
                co_await std::move(pause);
            } catch (const tern::CancellationError&) {
                // A stop during the pause ends the walk cleanly; mayFetch sees it.
            }
        }
    }
}

QCoro::Task<void> CollectorService::followForward(Scan& scan) {
    std::int64_t watermark = m_watermarks.watermark();
    while (m_watermarks.backfillDone() && mayFetch(scan)) {
        BatchRead read = co_await readBatch(scan, watermark, false);
        co_await handleBatch(scan, read);
        const Batch& batch = read.batch;
        // Also when it is not higher: a batch that processed no row reports the bound itself.
        m_watermarks.setWatermark(batch.highWatermark);
        co_await m_watermarks.durable();
        if (!batch.hasMore) {
            co_return;
        }
        watermark = batch.highWatermark;
    }
}

QCoro::Task<bool> CollectorService::handleBatch(Scan& scan, BatchRead& read) {
    Batch& batch = read.batch;
    const auto records = static_cast<std::int64_t>(batch.records.size());
    // Counted before the upload, so a failed upload still shows in the totals.
    scan.examined += batch.scanned;
    scan.collected += records;
    scan.skippedOutOfScope += batch.skippedOutOfScope;
    scan.undecodable += batch.skippedUndecodable;
    scan.notUserContent += batch.skippedNotUserContent;
    if (records == 0) {
        co_return false;
    }

    QCoro::Task<void> uploading =
        upload(scan, std::move(batch.records), batch.highWatermark, std::move(read.payload));
    co_await std::move(uploading);
    scan.sent += records;
    co_return true;
}

QCoro::Task<void> CollectorService::upload(Scan& scan, Records records, std::int64_t watermark,
                                           std::optional<EncodedJSON> payload) {
    try {
        // Every attempt sends the same records: the body encoded on the worker (shared, not
        // copied), or else the records, which stay in this frame, which outlives the upload, and
        // which each attempt encodes before its call returns.
        auto send = [ingest = m_ingest, &records, &payload, watermark, stop = scan.stop] {
            return payload ? ingest.ingest(*payload, stop)
                           : ingest.ingest(records, watermark, stop);
        };
        QCoro::Task<IngestClient::Ack> uploading =
            UploadRetryPolicy::run(m_clock, scan.stop, m_log, std::move(send));
        const IngestClient::Ack ack = co_await std::move(uploading);
        scan.retired.records.push_back(std::move(records));
        if (payload) {
            scan.retired.payloads.push_back(std::move(*payload));
        }
        m_log.info(QStringLiteral("batch accepted: %1 messages, %2 contacts touched, %3 with "
                                  "unknown counterparties")
                       .arg(QString::number(ack.accepted),
                            QString::number(ack.contactsTouched.value_or(0)),
                            QString::number(ack.unknownCounterparty.value_or(0))));
        co_return;
    } catch (const std::exception& error) {
        if (!isTooLarge(error) || !canShrink(records)) {
            throw;
        }
    }

    if (records.size() == 1) {
        tern::MessageRecord& record = records.front();
        m_log.notice(QStringLiteral("the backend refused a message with %1 bytes of text as too "
                                    "large (HTTP 413); sending it without its text")
                         .arg(record.body ? record.body->size() : 0));
        record.body.reset();
        record.bodyUnavailable = true;
        QCoro::Task<void> uploading = upload(scan, std::move(records), watermark, std::nullopt);
        co_await std::move(uploading);
        co_return;
    }
    m_log.notice(QStringLiteral("the backend refused a batch of %1 messages as too large "
                                "(HTTP 413); sending it in two halves")
                     .arg(records.size()));
    std::pair<Part, Part> parts = halves(std::move(records), watermark);
    QCoro::Task<void> firstHalf =
        upload(scan, std::move(parts.first.records), parts.first.watermark, std::nullopt);
    co_await std::move(firstHalf);
    QCoro::Task<void> secondHalf =
        upload(scan, std::move(parts.second.records), parts.second.watermark, std::nullopt);
    co_await std::move(secondHalf);
}

QCoro::Task<void> CollectorService::release(Scan& scan) {
    if (!scan.session) {
        co_return;
    }
    // Removing the copy of a large database is file-system work too.
    QCoro::Task<void> releasing = offload(
        [session = std::move(scan.session), retired = std::exchange(scan.retired, {})]() mutable {
            retired = {};
            session.reset();
        });
    co_await std::move(releasing);
}

void CollectorService::handleError(Scan& scan, const std::exception& error) {
    const auto* sourceError = dynamic_cast<const tern::SourceError*>(&error);
    if (sourceError != nullptr && sourceError->isTransient()) {
        // Never read half-written: the scan ends before it has read anything, and the next one
        // reads the finished backup. Nothing failed, so nothing counts against the back-off.
        const QString description = describe(error);
        m_log.notice(QStringLiteral("scan skipped until the next one: ") + description);
        scan.errorText = description;
        scan.transient = true;
        return;
    }
    const auto* apiError = dynamic_cast<const APIError*>(&error);
    if (apiError != nullptr &&
        tern::CardWallSignal::isCardRequired(apiError->status(), apiError->body())) {
        m_log.notice(QStringLiteral("ingest refused with card_required after %1 sent; stopping. "
                                    "Unsent messages stay behind the watermark and go on resume.")
                         .arg(scan.sent));
        scan.errorText = cardRequiredMessage();
        scan.cardRequired = true;
        return;
    }
    const QString description = describe(error);
    setLastError(description);
    m_log.error(QStringLiteral("scan failed: ") + description);
    scan.errorText = description;
    scan.cardRequired = false;
}

ScanSummary CollectorService::finish(Scan& scan) {
    ScanSummary summary;
    summary.id = ScanSummary::newIdentifier();
    summary.startedAt = scan.startedAt;
    summary.finishedAt = m_clock.wallNow();
    summary.scanned = scan.examined;
    summary.collected = scan.collected;
    summary.skippedOutOfScope = scan.skippedOutOfScope;
    summary.skippedUndecodable = scan.undecodable;
    summary.skippedNotUserContent = scan.notUserContent;
    summary.uploaded = scan.sent;
    summary.watermark = m_watermarks.watermark();
    summary.mode = scan.mode;
    summary.error = scan.errorText;
    summary.cardRequired = scan.cardRequired;
    summary.transient = scan.transient;
    // Read before a pending rewind is applied: the summary and the log describe this scan.
    const bool walkDone = m_watermarks.backfillDone();

    addToHistory(summary);
    m_walkingHistory = false;

    // Before the scan counts as over, so that a scan started from a change notification already
    // sees the rewound cursors.
    if (m_resetPending) {
        applyPendingReset();
    }
    setScanning(false);

    if (!summary.error) {
        m_log.info(QStringLiteral("scan done: examined %1, sent %2, skipped %3 out of scope, "
                                  "backfill %4, watermark %5")
                       .arg(QString::number(summary.scanned), QString::number(summary.uploaded),
                            QString::number(summary.skippedOutOfScope),
                            walkDone ? QStringLiteral("complete") : QStringLiteral("in progress"),
                            QString::number(summary.watermark)));
    }
    return summary;
}

void CollectorService::recordAbort(const QString& message) {
    m_log.error(QStringLiteral("scan skipped: ") + message);
    setLastError(message);
    addToHistory(ScanSummary::skipped(message, m_clock.wallNow(), m_watermarks.watermark()));
}

void CollectorService::addToHistory(const ScanSummary& summary) {
    m_history.prepend(summary);
    while (m_history.size() > historyLimit) {
        m_history.removeLast();
    }
    Q_EMIT historyChanged();
}

void CollectorService::resetWatermark() {
    if (m_isScanning) {
        // The running scan holds its cursors in memory and would store them over the rewind.
        m_resetPending = true;
        return;
    }
    m_watermarks.reset();
}

void CollectorService::applyPendingReset() {
    try {
        m_watermarks.reset();
        m_resetPending = false;
    } catch (const std::exception& error) {
        // Still pending: the next scan applies it before it reads anything.
        m_log.error(QStringLiteral("could not rewind the cursors after the scan: ") +
                    describe(error));
    }
}

void CollectorService::pause() {
    setPaused(true);
}

void CollectorService::resume() {
    setPaused(false);
}

void CollectorService::setPaused(bool paused) {
    if (m_isPaused == paused) {
        return;
    }
    m_isPaused = paused;
    Q_EMIT isPausedChanged(paused);
    m_log.notice(paused ? QStringLiteral("collection paused by the user")
                        : QStringLiteral("collection resumed by the user"));
    try {
        m_settings.setBoolean(pausedKey, paused);
    } catch (const std::exception& error) {
        // The pause holds for this run all the same.
        m_log.error(QStringLiteral("could not remember the paused state: ") + describe(error));
    }
}

void CollectorService::noteContactsUnavailable() {
    m_log.error(QStringLiteral(
        "Contacts access not granted: only identifiers the graph already holds can match, which "
        "on an email-derived graph is very few phone numbers"));
}

void CollectorService::noteDebuggerBlocksPrompt() {
    m_log.error(QStringLiteral(
        "not requesting Contacts: a debugger is attached, so macOS will not show the prompt and "
        "would record a permanent denial. Quit the Xcode run and open the app from Finder."));
}

void CollectorService::noteContactsRequestIgnored() {
    m_log.error(QStringLiteral(
        "Contacts request did not grant access and macOS showed no prompt. A decision recorded "
        "for an earlier build of this app cannot be repaired by toggling the switch \u2014 remove "
        "Vuvo Vuvad from System Settings > Privacy & Security > Contacts, then ask again."));
}

void CollectorService::noteContactsAddedNothing(std::int64_t scanned) {
    m_log.error(QStringLiteral("address book gave no new identifiers (%1 contacts): either none of "
                               "them share an email with the graph, or the threads genuinely do "
                               "not overlap it")
                    .arg(scanned));
}

void CollectorService::setScanning(bool scanning) {
    if (m_isScanning == scanning) {
        return;
    }
    m_isScanning = scanning;
    Q_EMIT isScanningChanged(scanning);
    refreshHistoryProgress();
}

void CollectorService::setLastError(std::optional<QString> error) {
    if (m_lastError == error) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT lastErrorChanged();
}

} // namespace vuvo
