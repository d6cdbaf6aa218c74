#include "VuvoVuvad/collection/WatermarkStore.h"

#include <exception>

namespace vuvo {

WatermarkStore::WatermarkStore(DurableDefaults& defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_told(values()) {}

std::int64_t WatermarkStore::watermark() const {
    return m_defaults.integer(highKey).value_or(0);
}

void WatermarkStore::setWatermark(std::int64_t rowID) {
    noteWrite();
    m_defaults.setInteger(highKey, rowID);
    if (rowID != m_told.watermark) {
        m_told.watermark = rowID;
        Q_EMIT watermarkChanged(rowID);
    }
}

std::int64_t WatermarkStore::backfillCursor() const {
    return m_defaults.integer(backfillKey).value_or(initialBackfillCursor);
}

void WatermarkStore::setBackfillCursor(std::int64_t rowID) {
    noteWrite();
    m_defaults.setInteger(backfillKey, rowID);
    if (rowID != m_told.backfillCursor) {
        m_told.backfillCursor = rowID;
        Q_EMIT backfillCursorChanged(rowID);
    }
}

bool WatermarkStore::backfillDone() const {
    return m_defaults.boolean(backfillDoneKey).value_or(false);
}

void WatermarkStore::setBackfillDone(bool done) {
    noteWrite();
    m_defaults.setBoolean(backfillDoneKey, done);
    if (done != m_told.backfillDone) {
        m_told.backfillDone = done;
        Q_EMIT backfillDoneChanged(done);
    }
}

std::int64_t WatermarkStore::messagesLast24hCount() const {
    return m_defaults.integer(last24hKey).value_or(0);
}

void WatermarkStore::setMessagesLast24hCount(std::int64_t count) {
    noteWrite();
    m_defaults.setInteger(last24hKey, count);
    if (count != m_told.messagesLast24hCount) {
        m_told.messagesLast24hCount = count;
        Q_EMIT messagesLast24hCountChanged(count);
    }
}

std::optional<tern::Date> WatermarkStore::messagesLast24hAt() const {
    return m_defaults.date(last24hAtKey);
}

void WatermarkStore::setMessagesLast24hAt(tern::Date date) {
    noteWrite();
    m_defaults.setDate(last24hAtKey, date);
    // What a read gives back, which may be coarser than what was given.
    const std::optional<tern::Date> stored = messagesLast24hAt();
    if (stored == m_told.messagesLast24hAt) {
        return;
    }
    const bool first = !m_told.messagesLast24hAt;
    m_told.messagesLast24hAt = stored;
    Q_EMIT messagesLast24hAtChanged();
    if (first) {
        Q_EMIT hasScannedChanged(true);
    }
}

void WatermarkStore::reset() {
    setWatermark(0);
    setBackfillCursor(initialBackfillCursor);
    setBackfillDone(false);
}

bool WatermarkStore::hasScanned() const {
    return messagesLast24hAt().has_value();
}

QCoro::Task<void> WatermarkStore::durable() {
    const DurableDefaults::Mark since = m_writesSince.value_or(m_defaults.mark());
    m_writesSince.reset();
    std::exception_ptr failure;
    try {
        co_await m_defaults.durable(since);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        announceChanges();
        std::rethrow_exception(failure);
    }
}

void WatermarkStore::noteWrite() {
    if (!m_writesSince) {
        m_writesSince = m_defaults.mark();
    }
}

WatermarkStore::Values WatermarkStore::values() const {
    return Values{watermark(), backfillCursor(), backfillDone(), messagesLast24hCount(),
                  messagesLast24hAt()};
}

void WatermarkStore::announceChanges() {
    const Values before = m_told;
    const Values now = values();
    m_told = now;
    if (now.watermark != before.watermark) {
        Q_EMIT watermarkChanged(now.watermark);
    }
    if (now.backfillCursor != before.backfillCursor) {
        Q_EMIT backfillCursorChanged(now.backfillCursor);
    }
    if (now.backfillDone != before.backfillDone) {
        Q_EMIT backfillDoneChanged(now.backfillDone);
    }
    if (now.messagesLast24hCount != before.messagesLast24hCount) {
        Q_EMIT messagesLast24hCountChanged(now.messagesLast24hCount);
    }
    if (now.messagesLast24hAt != before.messagesLast24hAt) {
        Q_EMIT messagesLast24hAtChanged();
    }
    if (now.messagesLast24hAt.has_value() != before.messagesLast24hAt.has_value()) {
        Q_EMIT hasScannedChanged(now.messagesLast24hAt.has_value());
    }
}

} // namespace vuvo
