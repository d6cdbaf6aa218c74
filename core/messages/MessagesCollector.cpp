#include "core/messages/MessagesCollector.h"

#include "core/messages/AppleEpoch.h"
#include "core/messages/AttributedBodyDecoder.h"
#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/sqlite/SQLiteError.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tern {
namespace {

// Fixed positions of the batch statement's select list.
enum Column : int {
    rowIDColumn = 0,
    guidColumn = 1,
    dateColumn = 2,
    isFromMeColumn = 3,
    serviceColumn = 4,
    hasAttachmentsColumn = 5,
    textColumn = 6,
    attributedBodyColumn = 7,
    handleColumn = 8,
    chatIDColumn = 9,
    associatedMessageTypeColumn = 10,
    itemTypeColumn = 11,
};

// The date filter's boundary between the two encodings: raw values below it are seconds.
constexpr std::int64_t nanosecondsThreshold = AppleEpoch::largestSecondsValue + 1;
constexpr std::int64_t groupConversationStyle = 43;

const std::string dateCondition = "(m.date >= ? OR (m.date < ? AND m.date >= ?))";

void appendDateBindings(std::vector<SQLiteDatabase::Binding>& bindings, Date since) {
    bindings.emplace_back(AppleEpoch::rawNanoseconds(since));
    bindings.emplace_back(nanosecondsThreshold);
    bindings.emplace_back(AppleEpoch::rawSeconds(since));
}

} // namespace

// Which of the optional `message` columns this database has.
struct MessagesCollector::Columns {
    bool attributedBody = false;
    bool associatedMessageType = false;
    bool itemType = false;
    bool service = false;
    bool cacheHasAttachments = false;
};

// The rows of one message. A message joined to several conversations comes back as one row per
// conversation, all with the same row id; a batch takes all of them or none, because the next
// batch starts strictly beyond the last row id it covered. The group's records are appended to
// the batch as they are made (from `firstRecord` on) and cut off again when the group is dropped.
struct MessagesCollector::Group {
    std::int64_t rowID = 0;
    bool active = false;
    std::size_t firstRecord = 0;
    std::int64_t scanned = 0;
    std::int64_t skippedOutOfScope = 0;
    std::int64_t skippedUndecodable = 0;
    std::int64_t skippedNotUserContent = 0;
};

// One pass of the batch statement with a given row limit.
class MessagesCollector::Scan {
public:
    // `records` are earlier records to fill in place (see collect), or none.
    Scan(MessagesCollector& collector, std::int64_t bound, bool ascending, const Options& options,
         std::vector<MessageRecord> records)
        : m_collector(collector)
        , m_options(options)
        , m_batchLimit(std::max(options.batchLimit, 1))
        , m_ascending(ascending)
        , m_bound(bound) {
        m_batch.records = std::move(records);
        m_batch.highWatermark = ascending ? bound : std::numeric_limits<std::int64_t>::min();
        m_batch.lowWatermark = ascending ? std::numeric_limits<std::int64_t>::max() : bound;
        m_batch.scanned = 0;
        m_batch.skippedOutOfScope = 0;
        m_batch.skippedUndecodable = 0;
        m_batch.skippedNotUserContent = 0;
        m_batch.hasMore = false;
        // Most batches are full; a huge limit must not allocate up front.
        constexpr std::int64_t largestReservation = 2048;
        m_batch.records.reserve(
            static_cast<std::size_t>(std::min<std::int64_t>(m_batchLimit, largestReservation)));
    }

    void onRow(const SQLiteDatabase::Row& row) {
        ++m_rowsStepped;
        const std::int64_t rowID = row.integer(rowIDColumn);
        // Also for the extra row past the limit: it is what shows a damaged last row.
        checkOrder(rowID);
        if (m_full) {
            return;
        }
        if (m_group.active && rowID != m_group.rowID) {
            commitGroup();
            if (m_batch.scanned >= m_batchLimit) {
                // A row of a further message exists: the batch is full and hasMore is exact.
                m_batch.hasMore = true;
                m_full = true;
                return;
            }
        }
        if (!m_group.active) {
            m_group.active = true;
            m_group.rowID = rowID;
            m_group.firstRecord = m_used;
        }
        process(row, rowID);
    }

    enum class Outcome { done, needsWiderWindow };

    // Called after the statement finished. `rowLimit` is the LIMIT it ran with.
    Outcome finish(std::int64_t rowLimit, std::int64_t bound) {
        if (!m_full && m_group.active) {
            if (m_rowsStepped < rowLimit) {
                commitGroup();
            } else if (m_batch.scanned > 0) {
                // The limit cut the result inside the last message: leave that message whole
                // for the next batch.
                m_used = m_group.firstRecord;
                m_batch.hasMore = true;
            } else {
                // One message has more rows than the window holds.
                return Outcome::needsWiderWindow;
            }
        }
        if (m_batch.scanned == 0) {
            m_batch.highWatermark = bound;
            m_batch.lowWatermark = bound;
        }
        return Outcome::done;
    }

    Batch takeBatch() {
        // Records beyond the batch (left over from a recycled batch, or made for a message the
        // batch left out) go.
        m_batch.records.resize(m_used);
        return std::move(m_batch);
    }

private:
    // SQLite walks the table in key order without checking that the keys really are in order,
    // so a damaged page can hand over a row whose row id is out of place. The watermarks take the
    // order for granted: such a row would move a cursor past rows that were never read. The batch
    // fails instead, like one over a damaged page that SQLite does notice.
    void checkOrder(std::int64_t rowID) {
        const bool beyondBound = m_ascending ? rowID > m_bound : rowID < m_bound;
        const bool ordered = m_rowsStepped == 1 ||
                             (m_ascending ? rowID >= m_previousRowID : rowID <= m_previousRowID);
        if (!beyondBound || !ordered) {
            throw SQLiteError::step(
                "database disk image is malformed (message row ids out of order)");
        }
        m_previousRowID = rowID;
    }

    void commitGroup() {
        m_batch.scanned += m_group.scanned;
        m_batch.skippedOutOfScope += m_group.skippedOutOfScope;
        m_batch.skippedUndecodable += m_group.skippedUndecodable;
        m_batch.skippedNotUserContent += m_group.skippedNotUserContent;
        m_batch.highWatermark = std::max(m_batch.highWatermark, m_group.rowID);
        m_batch.lowWatermark = std::min(m_batch.lowWatermark, m_group.rowID);
        m_group = Group{};
    }

    void process(const SQLiteDatabase::Row& row, std::int64_t rowID) {
        ++m_group.scanned;
        // The conversation's entry and texts are most likely out of the caches; asking for them
        // first lets the loads run while SQLite hands over the other columns.
        const std::int64_t chatID = row.integer(chatIDColumn);
        const PackedChat* info = m_collector.packedChat(chatID);
        if (info != nullptr) {
            m_collector.prefetchTexts(*info);
        }
        if (row.integer(itemTypeColumn) != 0 || row.isNull(guidColumn)) {
            ++m_group.skippedNotUserContent;
            return;
        }
        const std::optional<Date> sentAt = AppleEpoch::date(row.integer(dateColumn));
        if (!sentAt) {
            ++m_group.skippedNotUserContent;
            return;
        }

        const std::optional<std::string_view> handle = row.text(handleColumn, m_handleRepair);

        // The record is filled in place in the next free slot, and only kept (m_used moved past
        // it) once it is certain; a slot left unused is filled again by the next row.
        MessageRecord& record = nextSlot();
        if (info != nullptr && info->participantCount > 0) {
            m_collector.copyParticipants(*info, record.participants);
        } else if (handle) {
            record.participants.resize(1);
            record.participants.front().assign(*handle);
        } else {
            record.participants.clear();
        }

        if (!inScope(info, chatID, record.participants)) {
            ++m_group.skippedOutOfScope;
            return;
        }

        record.bodyUnavailable = false;
        if (m_options.mode == CollectionMode::withBodies) {
            readBody(row, record);
        } else {
            record.body.reset();
        }

        const bool isGroupThread = info != nullptr && info->isGroupThread;

        const bool isFromMe = row.integer(isFromMeColumn) == 1;
        record.guid.assign(*row.text(guidColumn, m_textRepair));
        record.rowID = rowID;
        assignOptional(record.chatGUID,
                       info != nullptr && info->hasGUID
                           ? std::optional<std::string_view>(m_collector.packedGUID(*info))
                           : std::nullopt);
        record.participantNames.clear();
        record.participantEmails.clear();
        assignOptional(record.senderHandle, isFromMe ? std::nullopt : handle);
        record.isFromMe = isFromMe;
        assignOptional(record.service, row.text(serviceColumn, m_textRepair));
        record.sentAt = *sentAt;
        record.isGroupThread = isGroupThread;
        record.hasAttachments = row.integer(hasAttachmentsColumn) == 1;
        record.associatedMessageType = row.integer(associatedMessageTypeColumn);
        ++m_used;
    }

    // The text, or else the text decoded from the archived body; none when both are missing or
    // empty, and bodyUnavailable when an archived body was there but held no text.
    void readBody(const SQLiteDatabase::Row& row, MessageRecord& record) {
        const std::optional<std::string_view> text = row.text(textColumn, m_textRepair);
        if (text && !text->empty()) {
            assignOptional(record.body, text);
            return;
        }
        record.body.reset();
        const ByteView blob = row.blobView(attributedBodyColumn);
        if (blob.empty()) {
            return;
        }
        record.body = AttributedBodyDecoder::decode(blob);
        if (record.body && record.body->empty()) {
            record.body.reset();
        }
        if (!record.body) {
            record.bodyUnavailable = true;
            ++m_group.skippedUndecodable;
        }
    }

    // The record at m_used: a recycled one, or a new one at the end.
    MessageRecord& nextSlot() {
        if (m_used == m_batch.records.size()) {
            m_batch.records.emplace_back();
        }
        return m_batch.records[m_used];
    }

    // Copies into the string already there, which keeps its memory.
    static void assignOptional(std::optional<std::string>& field,
                               std::optional<std::string_view> value) {
        if (!value) {
            field.reset();
        } else if (field) {
            field->assign(*value);
        } else {
            field.emplace(*value);
        }
    }

    bool inScope(const PackedChat* info, std::int64_t chatID,
                 const std::vector<std::string>& participants) {
        if (m_options.scope == ThreadScope::allThreads) {
            return true;
        }
        // A conversation's members are the same for every one of its messages: decide once.
        const bool membersDecide = info != nullptr && info->participantCount > 0;
        if (membersDecide) {
            if (const auto cached = m_chatInScope.find(chatID); cached != m_chatInScope.end()) {
                return cached->second;
            }
        }
        bool matched = false;
        for (const std::string& participant : participants) {
            const std::optional<std::string>& key = m_collector.matchKey(participant);
            if (key && m_options.knownHandleHints.contains(*key)) {
                matched = true;
                break;
            }
        }
        if (membersDecide) {
            m_chatInScope.emplace(chatID, matched);
        }
        return matched;
    }

    MessagesCollector& m_collector;
    const Options& m_options;
    const std::int64_t m_batchLimit;
    const bool m_ascending;
    const std::int64_t m_bound;
    std::int64_t m_previousRowID = 0;
    Batch m_batch;
    Group m_group;
    std::int64_t m_rowsStepped = 0;
    // Records [0, m_used) of m_batch.records are the batch's; any beyond are free slots.
    std::size_t m_used = 0;
    // Where a text column's repaired form is kept while the row is read (only ill-formed UTF-8
    // needs one); the handle has its own, since it is still used after other columns are read.
    std::string m_textRepair;
    std::string m_handleRepair;
    bool m_full = false;
    std::unordered_map<std::int64_t, bool> m_chatInScope;
};

MessagesCollector::CollectorError::CollectorError(std::string description, std::string detail)
    : Error(std::move(description))
    , m_detail(std::move(detail)) {}

MessagesCollector::CollectorError
MessagesCollector::CollectorError::schemaMissing(std::string detail) {
    std::string description = "chat.db schema unexpected: " + detail +
                              " not found. Messages may have changed its schema \u2014 collection "
                              "is paused rather than silently returning nothing.";
    return {std::move(description), std::move(detail)};
}

MessagesCollector::MessagesCollector(const SQLiteDatabase& database)
    : m_db(database) {
    if (!m_db.tableExists("message")) {
        throw CollectorError::schemaMissing("table `message`");
    }
    if (!m_db.tableExists("handle")) {
        throw CollectorError::schemaMissing("table `handle`");
    }
    for (const char* column : {"guid", "date", "is_from_me"}) {
        if (!m_db.columnExists(column, "message")) {
            throw CollectorError::schemaMissing(std::string("column `message.") + column + "`");
        }
    }
}

MessagesCollector::~MessagesCollector() = default;

const MessagesCollector::Columns& MessagesCollector::columns() {
    if (!m_columns) {
        auto columns = std::make_unique<Columns>();
        columns->attributedBody = m_db.columnExists("attributedBody", "message");
        columns->associatedMessageType = m_db.columnExists("associated_message_type", "message");
        columns->itemType = m_db.columnExists("item_type", "message");
        columns->service = m_db.columnExists("service", "message");
        columns->cacheHasAttachments = m_db.columnExists("cache_has_attachments", "message");
        m_columns = std::move(columns);
    }
    return *m_columns;
}

const std::unordered_map<std::int64_t, MessagesCollector::ChatInfo>& MessagesCollector::chats() {
    if (!m_chats) {
        loadChats();
    }
    return *m_chats;
}

void MessagesCollector::loadChats() {
    std::unordered_map<std::int64_t, ChatInfo> chats;
    if (!m_db.tableExists("chat") || !m_db.tableExists("chat_handle_join")) {
        m_chats = std::move(chats);
        indexChats();
        return;
    }
    const bool hasStyle = m_db.columnExists("style", "chat");
    m_db.query(
        std::string("SELECT ROWID, guid, ") + (hasStyle ? "style" : "0") + " FROM chat", {},
        [&chats](const SQLiteDatabase::Row& row) {
            chats.insert_or_assign(row.integer(0), ChatInfo{row.string(1), {}, row.integer(2)});
        });
    m_db.query("SELECT chj.chat_id, h.id\nFROM chat_handle_join chj\nJOIN handle h ON h.ROWID = "
               "chj.handle_id",
               {}, [&chats](const SQLiteDatabase::Row& row) {
                   if (row.isNull(1)) {
                       return;
                   }
                   const auto chat = chats.find(row.integer(0));
                   if (chat != chats.end()) {
                       chat->second.participants.push_back(*row.string(1));
                   }
               });
    for (auto& [chatID, info] : chats) {
        std::vector<std::string>& members = info.participants;
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
    }
    m_chats = std::move(chats);
    indexChats();
}

void MessagesCollector::indexChats() {
    // A table up to a few times the number of chats (and never beyond a million entries) covers
    // every database Messages writes; ids outside it are looked up in the map.
    const std::size_t limit = std::min<std::size_t>(4 * m_chats->size() + 1024, 1 << 20);
    std::size_t size = 0;
    for (const auto& [chatID, info] : *m_chats) {
        if (chatID >= 0 && static_cast<std::uint64_t>(chatID) < limit) {
            size = std::max(size, static_cast<std::size_t>(chatID) + 1);
        }
    }
    m_chatsByID.assign(size, PackedChat{});
    m_farChats.clear();
    m_chatTexts.clear();
    // Packed in row id order, so that neighbouring ids have neighbouring texts.
    std::vector<std::int64_t> ids;
    ids.reserve(m_chats->size());
    for (const auto& [chatID, info] : *m_chats) {
        ids.push_back(chatID);
    }
    std::sort(ids.begin(), ids.end());
    for (const std::int64_t chatID : ids) {
        const PackedChat packed = pack(m_chats->at(chatID));
        if (chatID >= 0 && static_cast<std::uint64_t>(chatID) < size) {
            m_chatsByID[static_cast<std::size_t>(chatID)] = packed;
        } else {
            m_farChats.emplace(chatID, packed);
        }
    }
}

namespace {

// Offsets into the packed texts are 32 bits wide to keep the table small; four gigabytes of
// conversation members is far beyond any Messages database.
std::uint32_t textOffset(std::size_t offset) {
    if (offset > std::numeric_limits<std::uint32_t>::max()) {
        throw Error("The conversations' members take more memory than the collector can index.");
    }
    return static_cast<std::uint32_t>(offset);
}

} // namespace

MessagesCollector::PackedChat MessagesCollector::pack(const ChatInfo& info) {
    // SQLite holds no text longer than a billion bytes, so each length fits 32 bits.
    static_assert(sizeof(PackedChat) == 16);
    PackedChat packed;
    packed.present = true;
    packed.hasGUID = info.guid.has_value();
    packed.isGroupThread =
        info.style != 0 ? info.style == groupConversationStyle : info.participants.size() > 1;
    packed.textOffset = textOffset(m_chatTexts.size());
    if (info.guid) {
        packed.guidLength = static_cast<std::uint32_t>(info.guid->size());
        m_chatTexts += *info.guid;
    }
    packed.participantCount = static_cast<std::uint32_t>(info.participants.size());
    for (const std::string& participant : info.participants) {
        const auto length = static_cast<std::uint32_t>(participant.size());
        m_chatTexts.append(reinterpret_cast<const char*>(&length), sizeof length);
        m_chatTexts += participant;
    }
    return packed;
}

void MessagesCollector::copyParticipants(const PackedChat& chat,
                                         std::vector<std::string>& participants) const {
    participants.resize(chat.participantCount);
    const char* at = m_chatTexts.data() + chat.textOffset + chat.guidLength;
    for (std::string& participant : participants) {
        std::uint32_t length = 0;
        std::memcpy(&length, at, sizeof length);
        at += sizeof length;
        participant.assign(at, length);
        at += length;
    }
}

const std::optional<std::string>& MessagesCollector::matchKey(const std::string& handle) {
    auto cached = m_matchKeys.find(handle);
    if (cached == m_matchKeys.end()) {
        cached = m_matchKeys.emplace(handle, HandleNormalizer::matchHint(Handle::classify(handle)))
                     .first;
    }
    return cached->second;
}

std::string MessagesCollector::batchStatement(bool ascending, bool withSince) {
    const Columns& present = columns();
    std::string sql = "SELECT m.ROWID, m.guid, m.date, m.is_from_me, ";
    sql += present.service ? "m.service" : "NULL";
    sql += ", ";
    sql += present.cacheHasAttachments ? "m.cache_has_attachments" : "0";
    sql += ", m.text, ";
    sql += present.attributedBody ? "m.attributedBody" : "NULL";
    sql += ", h.id, cmj.chat_id, ";
    sql += present.associatedMessageType ? "m.associated_message_type" : "0";
    sql += ", ";
    sql += present.itemType ? "m.item_type" : "0";
    sql += "\nFROM message m\nLEFT JOIN handle h ON h.ROWID = m.handle_id\nLEFT JOIN "
           "chat_message_join cmj ON cmj.message_id = m.ROWID\nWHERE ";
    sql += ascending ? "m.ROWID > ?" : "m.ROWID < ?";
    if (withSince) {
        sql += " AND " + dateCondition;
    }
    sql += "\nORDER BY m.ROWID ";
    sql += ascending ? "ASC" : "DESC";
    sql += "\nLIMIT ?";
    return sql;
}

MessagesCollector::Batch MessagesCollector::collect(std::int64_t after, const Options& options) {
    return scan(after, true, options, Batch{});
}

MessagesCollector::Batch MessagesCollector::collectBackfill(std::int64_t before,
                                                            const Options& options) {
    return scan(before, false, options, Batch{});
}

MessagesCollector::Batch MessagesCollector::collect(std::int64_t after, const Options& options,
                                                    Batch recycled) {
    return scan(after, true, options, std::move(recycled));
}

MessagesCollector::Batch
MessagesCollector::collectBackfill(std::int64_t before, const Options& options, Batch recycled) {
    return scan(before, false, options, std::move(recycled));
}

MessagesCollector::Batch MessagesCollector::scan(std::int64_t bound, bool ascending,
                                                 const Options& options, Batch recycled) {
    chats();
    const std::string sql = batchStatement(ascending, options.since.has_value());
    // One more row than the batch takes tells whether more follow, without a second query.
    std::int64_t rowLimit = static_cast<std::int64_t>(std::max(options.batchLimit, 1)) + 1;
    for (;;) {
        std::vector<SQLiteDatabase::Binding> bindings{bound};
        if (options.since) {
            appendDateBindings(bindings, *options.since);
        }
        bindings.emplace_back(rowLimit);

        Scan pass(*this, bound, ascending, options, std::move(recycled.records));
        m_db.query(sql, bindings, [&pass](const SQLiteDatabase::Row& row) { pass.onRow(row); });
        if (pass.finish(rowLimit, bound) == Scan::Outcome::done) {
            return pass.takeBatch();
        }
        recycled = pass.takeBatch();
        // Only a message joined to more conversations than the window holds gets here; widen
        // the window until all of its rows fit.
        rowLimit = rowLimit > std::numeric_limits<std::int64_t>::max() / 2
                       ? std::numeric_limits<std::int64_t>::max()
                       : rowLimit * 2;
    }
}

std::int64_t MessagesCollector::countMessages(Date since) {
    std::string sql =
        "SELECT COUNT(*) FROM message\nWHERE (date >= ? OR (date < ? AND date >= ?))\n";
    if (columns().itemType) {
        sql += "AND item_type = 0";
    }
    std::vector<SQLiteDatabase::Binding> bindings;
    appendDateBindings(bindings, since);
    std::int64_t count = 0;
    m_db.query(sql, bindings, [&count](const SQLiteDatabase::Row& row) { count = row.integer(0); });
    return count;
}

} // namespace tern
