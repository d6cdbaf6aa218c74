#include "VuvoVuvad/collection/WatermarkStore.h"

namespace vuvo {

WatermarkStore::WatermarkStore(tern::Defaults& defaults)
    : m_defaults(defaults) {}

std::int64_t WatermarkStore::watermark() const {
    return m_defaults.integer(highKey).value_or(0);
}

void WatermarkStore::setWatermark(std::int64_t rowID) {
    m_defaults.setInteger(highKey, rowID);
}

std::int64_t WatermarkStore::backfillCursor() const {
    return m_defaults.integer(backfillKey).value_or(initialBackfillCursor);
}

void WatermarkStore::setBackfillCursor(std::int64_t rowID) {
    m_defaults.setInteger(backfillKey, rowID);
}

bool WatermarkStore::backfillDone() const {
    return m_defaults.boolean(backfillDoneKey).value_or(false);
}

void WatermarkStore::setBackfillDone(bool done) {
    m_defaults.setBoolean(backfillDoneKey, done);
}

std::int64_t WatermarkStore::messagesLast24hCount() const {
    return m_defaults.integer(last24hKey).value_or(0);
}

void WatermarkStore::setMessagesLast24hCount(std::int64_t count) {
    m_defaults.setInteger(last24hKey, count);
}

std::optional<tern::Date> WatermarkStore::messagesLast24hAt() const {
    return m_defaults.date(last24hAtKey);
}

void WatermarkStore::setMessagesLast24hAt(tern::Date date) {
    m_defaults.setDate(last24hAtKey, date);
}

void WatermarkStore::reset() {
    setWatermark(0);
    setBackfillCursor(initialBackfillCursor);
    setBackfillDone(false);
}

bool WatermarkStore::hasScanned() const {
    return messagesLast24hAt().has_value();
}

} // namespace vuvo
