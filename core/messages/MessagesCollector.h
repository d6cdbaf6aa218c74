#pragma once

#include "core/messages/CollectionMode.h"
#include "core/messages/MessageRecord.h"
#include "core/messages/ThreadScope.h"
#include "core/support/Date.h"
#include "core/support/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tern {

class SQLiteDatabase;

// Turns rows of a (copied, read-only) Messages database into MessageRecords, in batches bounded
// by a message row id: forward above a watermark, or backward below a backfill cursor.
//
// The snapshot it reads never changes, so the conversation map, the optional-column probes and the
// handles' match keys are computed once per collector and reused by every batch.
class MessagesCollector {
public:
    struct Options {
        CollectionMode mode;
        ThreadScope scope;
        int batchLimit;
        std::unordered_set<std::string> knownHandleHints;
        std::optional<Date> since = std::nullopt;
    };

    struct Batch {
        std::vector<MessageRecord> records;
        std::int64_t highWatermark;
        std::int64_t lowWatermark;
        std::int64_t scanned;
        std::int64_t skippedOutOfScope;
        std::int64_t skippedUndecodable;
        std::int64_t skippedNotUserContent;
        bool hasMore;
    };

    struct ChatInfo {
        std::optional<std::string> guid;
        std::vector<std::string> participants;
        std::int64_t style;

        bool operator==(const ChatInfo&) const = default;
    };

    // The database lacks a table or column the collector cannot work without.
    class CollectorError : public Error {
    public:
        static CollectorError schemaMissing(std::string detail);
        const std::string& detail() const noexcept { return m_detail; }

    private:
        CollectorError(std::string description, std::string detail);
        std::string m_detail;
    };

    // Checks the schema; throws CollectorError or SQLiteError. The database must outlive the
    // collector.
    explicit MessagesCollector(const SQLiteDatabase& database);
    ~MessagesCollector();

    MessagesCollector(const MessagesCollector&) = delete;
    MessagesCollector& operator=(const MessagesCollector&) = delete;

    // Rows with row id greater than `after`, ascending. Throws SQLiteError; never a partial batch.
    Batch collect(std::int64_t after, const Options& options);
    // Rows with row id less than `before`, descending. Throws SQLiteError.
    Batch collectBackfill(std::int64_t before, const Options& options);
    // The same two, filling the records of `recycled` (an earlier batch nobody needs any more)
    // in place: their strings and vectors keep their memory, so a walk that hands each batch
    // back allocates next to nothing per message. The result is the same as without it.
    Batch collect(std::int64_t after, const Options& options, Batch recycled);
    Batch collectBackfill(std::int64_t before, const Options& options, Batch recycled);
    // User messages sent at or after `since`, whatever their scope. Throws SQLiteError.
    std::int64_t countMessages(Date since);

    // The batch statement this collector runs on its database, with its positional parameters:
    // the bound, then (withSince) the three date parameters, then the row limit.
    std::string batchStatement(bool ascending, bool withSince);

    // The conversation map: chat row id → ChatInfo.
    const std::unordered_map<std::int64_t, ChatInfo>& chats();

private:
    struct Columns;
    struct Group;
    class Scan;

    Batch scan(std::int64_t bound, bool ascending, const Options& options, Batch recycled);
    const Columns& columns();
    void loadChats();
    void indexChats();

    // A conversation as every message row reads it: its texts (the guid, then each member as a
    // length and its bytes) sit in one shared buffer, so that a row's conversation is a line or
    // two of memory instead of a map node, a vector and a string for each member scattered over
    // the heap. The walk evicts those from the caches between two messages of one conversation,
    // and the misses cost more than the rest of the row's work.
    // Sixteen bytes, so that four share a cache line: the table is read at random.
    struct PackedChat {
        std::uint32_t textOffset = 0;
        std::uint32_t guidLength = 0;
        std::uint32_t participantCount = 0;
        bool present = false;
        bool hasGUID = false;
        bool isGroupThread = false;
    };
    // The conversation of a row id, or none; chats() must have been loaded.
    const PackedChat* packedChat(std::int64_t chatID) const {
        if (chatID >= 0 && static_cast<std::uint64_t>(chatID) < m_chatsByID.size()) {
            const PackedChat& chat = m_chatsByID[static_cast<std::size_t>(chatID)];
            return chat.present ? &chat : nullptr;
        }
        const auto found = m_farChats.find(chatID);
        return found == m_farChats.end() ? nullptr : &found->second;
    }
    PackedChat pack(const ChatInfo& info);
    std::string_view packedGUID(const PackedChat& chat) const {
        return std::string_view(m_chatTexts).substr(chat.textOffset, chat.guidLength);
    }
    // Starts loading the first lines of the conversation's texts into the caches.
    void prefetchTexts(const PackedChat& chat) const {
        const char* texts = m_chatTexts.data() + chat.textOffset;
        __builtin_prefetch(texts);
        __builtin_prefetch(texts + 64);
    }
    // Replaces `participants` with the conversation's members, reusing its strings.
    void copyParticipants(const PackedChat& chat, std::vector<std::string>& participants) const;

    const std::optional<std::string>& matchKey(const std::string& handle);

    const SQLiteDatabase& m_db;
    std::optional<std::unordered_map<std::int64_t, ChatInfo>> m_chats;
    // Every message row looks up its conversation. Chat row ids are small and nearly dense, so
    // they index a table (one load instead of hashing, a division and a walk of the bucket);
    // the few ids beyond it, if any, are in m_farChats.
    std::vector<PackedChat> m_chatsByID;
    std::unordered_map<std::int64_t, PackedChat> m_farChats;
    std::string m_chatTexts;
    std::unique_ptr<Columns> m_columns;
    std::unordered_map<std::string, std::optional<std::string>> m_matchKeys;
};

} // namespace tern
