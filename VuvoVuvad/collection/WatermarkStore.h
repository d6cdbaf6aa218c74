#pragma once

#include "VuvoVuvad/platform/DurableDefaults.h"
#include "core/support/Date.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <limits>
#include <optional>

namespace vuvo {

// The numbers that make collection resumable across launches: how far forward scans have sent
// messages (the row-id watermark), how far back the history walk has got (the backfill cursor),
// whether that walk has finished, and the last-24-hours count shown in the menu. Nothing is
// cached: every read goes to the defaults and every write straight back, so a restart, a crash or
// a failed upload never sends a message twice or skips one. The defaults take the writes to the
// disk behind the caller; durable() waits until they are there. Main thread only.
//
// Each value has a change signal, emitted after a write that changed what a read gives; a write of
// the value already stored is still written (and synced) but signals nothing.
class WatermarkStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 watermark READ watermark NOTIFY watermarkChanged)
    Q_PROPERTY(qint64 backfillCursor READ backfillCursor NOTIFY backfillCursorChanged)
    Q_PROPERTY(bool backfillDone READ backfillDone NOTIFY backfillDoneChanged)
    Q_PROPERTY(
        qint64 messagesLast24hCount READ messagesLast24hCount NOTIFY messagesLast24hCountChanged)
    Q_PROPERTY(std::optional<tern::Date> messagesLast24hAt READ messagesLast24hAt NOTIFY
                   messagesLast24hAtChanged)
    Q_PROPERTY(bool hasScanned READ hasScanned NOTIFY hasScannedChanged)

public:
    static constexpr const char* highKey = "messages.rowid.watermark";
    static constexpr const char* backfillKey = "messages.backfill.cursor";
    static constexpr const char* backfillDoneKey = "messages.backfill.done";
    static constexpr const char* last24hKey = "messages.last24h.count";
    static constexpr const char* last24hAtKey = "messages.last24h.at";

    // The cursor of a history walk that has not begun: everything lies below it.
    static constexpr std::int64_t initialBackfillCursor = std::numeric_limits<std::int64_t>::max();

    explicit WatermarkStore(DurableDefaults& defaults, QObject* parent = nullptr);

    // Highest row id the forward scan has finished with; 0 when absent.
    std::int64_t watermark() const;
    void setWatermark(std::int64_t rowID);

    // The history walk continues below this row id; initialBackfillCursor unless an integer is
    // stored.
    std::int64_t backfillCursor() const;
    void setBackfillCursor(std::int64_t rowID);

    // Whether the history walk has reached the oldest message; false when absent.
    bool backfillDone() const;
    void setBackfillDone(bool done);

    // Messages the user sent in the 24 hours before the last scan that counted them; 0 when
    // absent.
    std::int64_t messagesLast24hCount() const;
    void setMessagesLast24hCount(std::int64_t count);

    // When that count was stored; absent unless a date is stored.
    std::optional<tern::Date> messagesLast24hAt() const;
    void setMessagesLast24hAt(tern::Date date);

    // Rewinds collection to a fresh start: watermark 0, cursor at initialBackfillCursor, walk not
    // done, written in that order. The last-24-hours figures stay.
    void reset();

    // Whether some scan has got as far as counting the last 24 hours.
    bool hasScanned() const;

    // Completes once every value written so far is on disk. Raises SettingsError when one written
    // through this store since the last call could not be; the defaults then undo it, and the
    // values that read differently for it signal their change.
    QCoro::Task<void> durable();

Q_SIGNALS:
    void watermarkChanged(std::int64_t watermark);
    void backfillCursorChanged(std::int64_t backfillCursor);
    void backfillDoneChanged(bool backfillDone);
    void messagesLast24hCountChanged(std::int64_t count);
    void messagesLast24hAtChanged();
    // The first count date was stored.
    void hasScannedChanged(bool hasScanned);

private:
    struct Values {
        std::int64_t watermark = 0;
        std::int64_t backfillCursor = 0;
        bool backfillDone = false;
        std::int64_t messagesLast24hCount = 0;
        std::optional<tern::Date> messagesLast24hAt;
        bool operator==(const Values&) const = default;
    };

    Values values() const;
    // Called before each write: the first since the last durable() marks where its writes begin.
    void noteWrite();
    // Signals each value that reads differently from what the signals last said: after a failed
    // write, reads give the values on disk again, while listeners still hold the ones written.
    void announceChanges();

    DurableDefaults& m_defaults;
    // The values as the signals last told them.
    Values m_told;
    std::optional<DurableDefaults::Mark> m_writesSince;
};

} // namespace vuvo
