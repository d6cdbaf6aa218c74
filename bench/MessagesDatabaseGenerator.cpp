#include "bench/MessagesDatabaseGenerator.h"

#include "core/messages/AppleEpoch.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/TypedStreamBlob.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tern::bench {
namespace {

using GenerationError = MessagesDatabaseGenerator::GenerationError;

// Table shapes as Messages creates them (the columns a reader could meet, with their defaults).
// Secondary indexes are created after the rows are in: the file ends up the same, only faster.
constexpr const char* schemaSQL = R"sql(
CREATE TABLE handle (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
    id TEXT NOT NULL,
    country TEXT,
    service TEXT NOT NULL,
    uncanonicalized_id TEXT,
    person_centric_id TEXT,
    UNIQUE (id, service)
);
CREATE TABLE chat (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    style INTEGER,
    state INTEGER,
    account_id TEXT,
    properties BLOB,
    chat_identifier TEXT,
    service_name TEXT,
    room_name TEXT,
    account_login TEXT,
    is_archived INTEGER DEFAULT 0,
    last_addressed_handle TEXT,
    display_name TEXT,
    group_id TEXT,
    is_filtered INTEGER DEFAULT 0,
    successful_query INTEGER,
    engram_id TEXT,
    server_change_token TEXT,
    ck_sync_state INTEGER DEFAULT 0,
    original_group_id TEXT,
    last_read_message_timestamp INTEGER DEFAULT 0,
    cloudkit_record_id TEXT,
    last_addressed_sim_id TEXT,
    is_blackholed INTEGER DEFAULT 0,
    syndication_date INTEGER DEFAULT 0,
    syndication_type INTEGER DEFAULT 0,
    is_recovered INTEGER DEFAULT 0,
    is_deleting_incoming_messages INTEGER DEFAULT 0
);
CREATE TABLE chat_handle_join (
    chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
    handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE,
    UNIQUE (chat_id, handle_id)
);
CREATE TABLE message (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    text TEXT,
    replace INTEGER DEFAULT 0,
    service_center TEXT,
    handle_id INTEGER DEFAULT 0,
    subject TEXT,
    country TEXT,
    attributedBody BLOB,
    version INTEGER DEFAULT 0,
    type INTEGER DEFAULT 0,
    service TEXT,
    account TEXT,
    account_guid TEXT,
    error INTEGER DEFAULT 0,
    date INTEGER,
    date_read INTEGER,
    date_delivered INTEGER,
    is_delivered INTEGER DEFAULT 0,
    is_finished INTEGER DEFAULT 0,
    is_emote INTEGER DEFAULT 0,
    is_from_me INTEGER DEFAULT 0,
    is_empty INTEGER DEFAULT 0,
    is_delayed INTEGER DEFAULT 0,
    is_auto_reply INTEGER DEFAULT 0,
    is_prepared INTEGER DEFAULT 0,
    is_read INTEGER DEFAULT 0,
    is_system_message INTEGER DEFAULT 0,
    is_sent INTEGER DEFAULT 0,
    has_dd_results INTEGER DEFAULT 0,
    is_service_message INTEGER DEFAULT 0,
    is_forward INTEGER DEFAULT 0,
    was_downgraded INTEGER DEFAULT 0,
    is_archive INTEGER DEFAULT 0,
    cache_has_attachments INTEGER DEFAULT 0,
    cache_roomnames TEXT,
    was_data_detected INTEGER DEFAULT 0,
    was_deduplicated INTEGER DEFAULT 0,
    is_audio_message INTEGER DEFAULT 0,
    is_played INTEGER DEFAULT 0,
    date_played INTEGER,
    item_type INTEGER DEFAULT 0,
    other_handle INTEGER DEFAULT 0,
    group_title TEXT,
    group_action_type INTEGER DEFAULT 0,
    share_status INTEGER DEFAULT 0,
    share_direction INTEGER DEFAULT 0,
    is_expirable INTEGER DEFAULT 0,
    expire_state INTEGER DEFAULT 0,
    message_action_type INTEGER DEFAULT 0,
    message_source INTEGER DEFAULT 0,
    associated_message_guid TEXT DEFAULT NULL,
    associated_message_type INTEGER DEFAULT 0,
    balloon_bundle_id TEXT DEFAULT NULL,
    payload_data BLOB,
    expressive_send_style_id TEXT DEFAULT NULL,
    associated_message_range_location INTEGER DEFAULT 0,
    associated_message_range_length INTEGER DEFAULT 0,
    time_expressive_send_played INTEGER DEFAULT 0,
    message_summary_info BLOB DEFAULT NULL,
    ck_sync_state INTEGER DEFAULT 0,
    ck_record_id TEXT DEFAULT NULL,
    ck_record_change_tag TEXT DEFAULT NULL,
    destination_caller_id TEXT DEFAULT NULL,
    sr_ck_sync_state INTEGER DEFAULT 0,
    sr_ck_record_id TEXT DEFAULT NULL,
    sr_ck_record_change_tag TEXT DEFAULT NULL,
    is_corrupt INTEGER DEFAULT 0,
    reply_to_guid TEXT DEFAULT NULL,
    sort_id INTEGER DEFAULT 0,
    is_spam INTEGER DEFAULT 0,
    has_unseen_mention INTEGER DEFAULT 0,
    thread_originator_guid TEXT DEFAULT NULL,
    thread_originator_part TEXT DEFAULT NULL,
    syndication_ranges TEXT DEFAULT NULL,
    was_delivered_quietly INTEGER DEFAULT 0,
    did_notify_recipient INTEGER DEFAULT 0,
    synced_syndication_ranges TEXT DEFAULT NULL,
    date_retracted INTEGER DEFAULT 0,
    date_edited INTEGER DEFAULT 0,
    was_detonated INTEGER DEFAULT 0,
    part_count INTEGER,
    is_stewie INTEGER DEFAULT 0,
    is_kt_verified INTEGER DEFAULT 0,
    is_sos INTEGER DEFAULT 0,
    is_critical INTEGER DEFAULT 0,
    bia_reference_id TEXT DEFAULT NULL,
    fallback_hash TEXT DEFAULT NULL,
    associated_message_emoji TEXT DEFAULT NULL,
    is_pending_satellite_send INTEGER DEFAULT 0,
    needs_relay INTEGER DEFAULT 0,
    schedule_type INTEGER DEFAULT 0,
    schedule_state INTEGER DEFAULT 0,
    sent_or_received_off_grid INTEGER DEFAULT 0
);
CREATE TABLE chat_message_join (
    chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
    message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
    message_date INTEGER DEFAULT 0,
    PRIMARY KEY (chat_id, message_id)
);
CREATE TABLE attachment (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    created_date INTEGER DEFAULT 0,
    start_date INTEGER DEFAULT 0,
    filename TEXT,
    uti TEXT,
    mime_type TEXT,
    transfer_state INTEGER DEFAULT 0,
    is_outgoing INTEGER DEFAULT 0,
    user_info BLOB,
    transfer_name TEXT,
    total_bytes INTEGER DEFAULT 0,
    is_sticker INTEGER DEFAULT 0,
    sticker_user_info BLOB,
    attribution_info BLOB,
    hide_attachment INTEGER DEFAULT 0,
    ck_sync_state INTEGER DEFAULT 0,
    ck_server_change_token_blob BLOB,
    ck_record_id TEXT,
    original_guid TEXT UNIQUE NOT NULL,
    is_commsafety_sensitive INTEGER DEFAULT 0
);
CREATE TABLE message_attachment_join (
    message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
    attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE,
    UNIQUE (message_id, attachment_id)
);
CREATE TABLE deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL);
)sql";

constexpr const char* indexSQL = R"sql(
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join (chat_id);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id
    ON chat_message_join (chat_id, message_date, message_id);
CREATE INDEX chat_idx_chat_identifier ON chat (chat_identifier);
CREATE INDEX chat_idx_chat_identifier_service_name ON chat (chat_identifier, service_name);
CREATE INDEX chat_idx_is_archived ON chat (is_archived);
CREATE INDEX chat_idx_group_id ON chat (group_id);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join (handle_id);
CREATE INDEX message_idx_handle_id ON message (handle_id);
CREATE INDEX message_idx_handle ON message (handle_id, date);
CREATE INDEX message_idx_date ON message (date);
CREATE INDEX message_idx_associated_message ON message (associated_message_guid);
CREATE INDEX message_idx_is_read ON message (is_read, is_from_me, is_finished);
CREATE INDEX message_idx_failed ON message (is_finished, is_from_me, error);
CREATE INDEX message_idx_other_handle ON message (other_handle);
CREATE INDEX message_idx_cache_has_attachments ON message (cache_has_attachments);
CREATE INDEX message_idx_expire_state ON message (expire_state);
CREATE INDEX message_idx_thread_originator_guid ON message (thread_originator_guid);
CREATE INDEX message_idx_is_sent_is_from_me_error ON message (is_sent, is_from_me, error);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join (message_id);
)sql";

// The message columns the generator fills, by position in messageColumns below; every other
// column keeps its declared default.
enum MessageField : std::size_t {
    mRowID,
    mGuid,
    mText,
    mHandleID,
    mService,
    mAccount,
    mAccountGUID,
    mAttributedBody,
    mVersion,
    mDate,
    mDateRead,
    mDateDelivered,
    mIsDelivered,
    mIsFinished,
    mIsFromMe,
    mIsRead,
    mIsSent,
    mHasAttachments,
    mItemType,
    mOtherHandle,
    mGroupTitle,
    mGroupActionType,
    mAssociatedGUID,
    mAssociatedType,
    mDestinationCallerID,
    mReplyToGUID,
    mCkSyncState,
    mPartCount,
};

constexpr std::array<std::string_view, 80> areaCodes = {
    "201", "202", "203", "205", "206", "207", "208", "209", "210", "212", "213", "214",
    "215", "216", "217", "218", "219", "224", "225", "228", "229", "231", "234", "239",
    "240", "248", "251", "252", "253", "254", "256", "260", "262", "267", "269", "270",
    "276", "281", "301", "302", "303", "304", "305", "307", "308", "309", "310", "312",
    "313", "314", "315", "316", "317", "318", "319", "320", "321", "323", "325", "330",
    "334", "336", "337", "339", "347", "351", "352", "360", "361", "386", "401", "402",
    "404", "405", "406", "407", "408", "409", "410", "412"};

constexpr std::array<std::string_view, 40> firstNames = {
    "Ada",  "Bela", "Cyra", "Dario", "Elin", "Farah", "Gus",   "Hana", "Ivo",  "Jana",
    "Kofi", "Lena", "Milo", "Nadia", "Otto", "Pia",   "Quinn", "Rosa", "Sami", "Tove",
    "Uma",  "Vico", "Wren", "Xena",  "Yuri", "Zola",  "Arlo",  "Bea",  "Cato", "Dina",
    "Emre", "Fina", "Gil",  "Hedda", "Ines", "Jules", "Kaya",  "Lior", "Mara", "Noor"};

constexpr std::array<std::string_view, 40> lastNames = {
    "Abbot",  "Brandt", "Castell",  "Dorn", "Eklund", "Falk",  "Garnier", "Holm",
    "Ilves",  "Jessen", "Kaur",     "Lund", "Moreau", "Nagy",  "Okafor",  "Prieto",
    "Quist",  "Ruiz",   "Sorensen", "Tamm", "Ueda",   "Varga", "Wolff",   "Xu",
    "Yilmaz", "Zeller", "Amsel",    "Berg", "Conti",  "Duval", "Engel",   "Fodor",
    "Grieg",  "Hale",   "Iwata",    "Joss", "Kern",   "Lind",  "Marsh",   "Novak"};

constexpr std::array<std::string_view, 24> groupNames = {
    "Weekend plans", "Family",        "Book club",  "Climbing crew", "Flat 3B",
    "Road trip",     "Team lunch",    "Choir",      "Parents",       "Five-a-side",
    "Garden swap",   "Birthday prep", "Cousins",    "Study group",   "Board games",
    "Ski week",      "Dog walkers",   "Neighbours", "Wedding",       "Band practice",
    "Running club",  "Old friends",   "Holiday 🌴",  "Pizza Friday 🍕"};

constexpr std::array<std::string_view, 160> words = {
    "ok",      "yes",     "no",       "maybe",   "sure",     "thanks",  "see",      "you",
    "later",   "tonight", "tomorrow", "today",   "this",     "that",    "the",      "a",
    "an",      "and",     "but",      "so",      "if",       "when",    "where",    "what",
    "how",     "why",     "are",      "is",      "was",      "were",    "will",     "would",
    "could",   "should",  "can",      "have",    "has",      "had",     "do",       "did",
    "going",   "coming",  "back",     "home",    "work",     "train",   "bus",      "late",
    "early",   "running", "minutes",  "hour",    "dinner",   "lunch",   "coffee",   "tea",
    "shop",    "bread",   "milk",     "eggs",    "cheese",   "apples",  "pasta",    "soup",
    "call",    "text",    "ring",     "message", "photo",    "picture", "video",    "link",
    "meeting", "doctor",  "dentist",  "school",  "pick",     "up",      "drop",     "off",
    "kids",    "dog",     "cat",      "garden",  "weather",  "rain",    "sunny",    "cold",
    "warm",    "weekend", "Monday",   "Friday",  "Saturday", "Sunday",  "party",    "birthday",
    "present", "ticket",  "concert",  "film",    "game",     "match",   "score",    "won",
    "lost",    "great",   "good",     "fine",    "nice",     "lovely",  "awful",    "funny",
    "really",  "very",    "just",     "still",   "already",  "again",   "soon",     "now",
    "love",    "miss",    "need",     "want",    "think",    "know",    "remember", "forgot",
    "keys",    "phone",   "charger",  "wallet",  "car",      "parking", "station",  "airport",
    "flight",  "hotel",   "beach",    "café",    "naïve",    "déjà",    "vu",       "über",
    "crème",   "brûlée",  "jalapeño", "smörgås", "fiancée",  "résumé",  "piñata",   "señor",
    "straße",  "garçon",  "açaí",     "touché",  "entrée",   "exposé",  "soirée",   "voilà"};

constexpr std::array<std::string_view, 14> emoji = {"😀", "😂", "❤️", "👍", "🎉", "🙏", "😅",
                                                    "🔥", "😊", "🤔",   "👀", "✨", "☕", "🥳"};

constexpr std::string_view objectReplacement = "\xEF\xBF\xBC"; // U+FFFC, an attachment's slot

constexpr std::string_view ownerEmail = "owner@example.com";
constexpr std::string_view ownerPhone = "+12025550100";

struct ReactionForm {
    std::int64_t type;
    std::string_view verb;
};

constexpr std::array<ReactionForm, 12> reactionForms = {{
    {2000, "Loved"},
    {2001, "Liked"},
    {2002, "Disliked"},
    {2003, "Laughed at"},
    {2004, "Emphasized"},
    {2005, "Questioned"},
    {3000, "Removed a heart from"},
    {3001, "Removed a like from"},
    {3002, "Removed a dislike from"},
    {3003, "Removed a laugh from"},
    {3004, "Removed an exclamation from"},
    {3005, "Removed a question mark from"},
}};

// std::uniform_*_distribution differ between standard libraries; these mappings do not, so a
// seed gives the same file wherever it is built.
class Random {
public:
    explicit Random(std::uint64_t seed)
        : m_engine(seed) {}

    std::uint64_t next() { return m_engine(); }
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    bool chance(double probability) { return unit() < probability; }

    template <typename Container>
    const auto& pick(const Container& items) {
        return items[below(items.size())];
    }

private:
    std::mt19937_64 m_engine;
};

std::string uuid(Random& random) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::uint64_t high = random.next();
    std::uint64_t low = random.next();
    high = (high & ~0xF000ULL) | 0x4000ULL;               // version 4
    low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48); // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 32; ++i) {
        const std::uint64_t word = i < 16 ? high : low;
        const int shift = 60 - 4 * (i % 16);
        text.push_back(hex[(word >> shift) & 0xF]);
        if (i == 7 || i == 11 || i == 15 || i == 19) {
            text.push_back('-');
        }
    }
    return text;
}

class Connection {
public:
    explicit Connection(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close_v2(m_db);
            throw GenerationError("Could not create " + path.string() + ": " + message + ".");
        }
    }
    ~Connection() { sqlite3_close_v2(m_db); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const noexcept { return m_db; }

    void execute(const char* sql, std::string_view step) const {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(m_db);
            sqlite3_free(message);
            throw GenerationError("Could not " + std::string(step) + ": " + text + ".");
        }
    }

    void close() {
        if (sqlite3_close_v2(m_db) != SQLITE_OK) {
            throw GenerationError("Could not close the generated database: " +
                                  std::string(sqlite3_errmsg(m_db)) + ".");
        }
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

// One prepared insert, reused for every row. Text is bound without a copy: the caller keeps it
// alive until run().
class Insert {
public:
    Insert(const Connection& connection, std::string_view sql, std::string_view table)
        : m_db(connection.get())
        , m_table(table) {
        if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK) {
            throw GenerationError("Could not prepare the " + m_table +
                                  " insert: " + sqlite3_errmsg(m_db) + ".");
        }
    }
    ~Insert() { sqlite3_finalize(m_stmt); }

    Insert(const Insert&) = delete;
    Insert& operator=(const Insert&) = delete;

    Insert& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Insert& text(int index, std::string_view value) {
        sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
        return *this;
    }
    Insert& text(int index, const std::string& value) {
        return text(index, std::string_view(value));
    }
    Insert& null(int index) {
        sqlite3_bind_null(m_stmt, index);
        return *this;
    }

    // Steps once; returns the new row id. Bindings are cleared for the next row.
    std::int64_t run() {
        const int result = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        if (result != SQLITE_DONE) {
            throw GenerationError("Could not insert into " + m_table + ": " + sqlite3_errmsg(m_db) +
                                  ".");
        }
        return sqlite3_last_insert_rowid(m_db);
    }

private:
    sqlite3* m_db;
    std::string m_table;
    sqlite3_stmt* m_stmt = nullptr;
};

using Value = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

// Steps the inserts on a thread of its own while the caller builds the next rows: the row
// content (texts, archived bodies, guids) and SQLite's work then overlap. Only this thread
// touches the connection until drain() returns.
class Writer {
public:
    struct Job {
        sqlite3_stmt* stmt;
        std::vector<Value> values;
        std::size_t count;
        const std::string* table;
    };

    explicit Writer(sqlite3* db)
        : m_db(db)
        , m_thread([this] { work(); }) {}

    ~Writer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues a job, waiting while a few are already queued. Rethrows the writer's failure.
    void submit(Job job) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_jobs.size() < 4 || m_failure; });
        rethrowFailure();
        m_jobs.push_back(std::move(job));
        m_changed.notify_all();
    }

    // A buffer for the next rows: one the writer is done with, when there is one.
    std::vector<Value> spareBuffer(std::size_t size) {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty()) {
            return std::vector<Value>(size);
        }
        std::vector<Value> buffer = std::move(m_spare.back());
        m_spare.pop_back();
        buffer.resize(size);
        return buffer;
    }

    // Waits until every queued job has been stepped. Rethrows the writer's failure.
    void drain() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return (m_jobs.empty() && !m_busy) || m_failure; });
        rethrowFailure();
    }

private:
    void rethrowFailure() {
        if (m_failure) {
            std::rethrow_exception(std::exchange(m_failure, nullptr));
        }
    }

    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
            if (m_jobs.empty()) {
                return;
            }
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
            lock.unlock();
            std::exception_ptr failure;
            try {
                step(job);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            m_busy = false;
            if (failure) {
                m_failure = failure;
                m_jobs.clear();
            }
            m_spare.push_back(std::move(job.values));
            m_changed.notify_all();
        }
    }

    // Binds without copies (the job owns the values until the step is over) and steps once.
    void step(const Job& job) {
        for (std::size_t i = 0; i < job.count; ++i) {
            const int index = static_cast<int>(i) + 1;
            const Value& value = job.values[i];
            if (const auto* number = std::get_if<std::int64_t>(&value)) {
                sqlite3_bind_int64(job.stmt, index, *number);
            } else if (const auto* text = std::get_if<std::string>(&value)) {
                sqlite3_bind_text(job.stmt, index, text->data(), static_cast<int>(text->size()),
                                  SQLITE_STATIC);
            } else if (const auto* bytes = std::get_if<Bytes>(&value); bytes && !bytes->empty()) {
                sqlite3_bind_blob(job.stmt, index, bytes->data(), static_cast<int>(bytes->size()),
                                  SQLITE_STATIC);
            } else {
                sqlite3_bind_null(job.stmt, index);
            }
        }
        const int result = sqlite3_step(job.stmt);
        sqlite3_reset(job.stmt);
        if (result != SQLITE_DONE) {
            throw GenerationError("Could not insert into " + *job.table + ": " +
                                  sqlite3_errmsg(m_db) + ".");
        }
    }

    sqlite3* m_db;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    std::vector<std::vector<Value>> m_spare;
    std::exception_ptr m_failure;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once everything above exists
};

// Inserts many rows per statement, which saves most of the per-statement work (the
// AUTOINCREMENT bookkeeping above all) that dominates single-row inserts into a wide table.
// Every column of a row starts from its declared default, so a row sets only what differs.
class BatchInsert {
public:
    struct Column {
        std::string_view name;
        Value initial;
    };

    static constexpr std::size_t rowsPerStatement = 64;

    BatchInsert(sqlite3* db, Writer& writer, std::string_view table,
                std::span<const Column> columns)
        : m_db(db)
        , m_writer(writer)
        , m_table(table)
        , m_columns(columns)
        , m_values(rowsPerStatement * columns.size()) {
        m_full = prepare(rowsPerStatement);
        resetRow();
    }
    ~BatchInsert() {
        // The writer may still be stepping this statement when an error unwinds the caller.
        try {
            m_writer.drain();
        } catch (...) {
        }
        sqlite3_finalize(m_full);
    }

    BatchInsert(const BatchInsert&) = delete;
    BatchInsert& operator=(const BatchInsert&) = delete;

    // Sets a column of the row being built.
    void set(std::size_t column, Value value) {
        m_values[m_pending * m_columns.size() + column] = std::move(value);
    }

    void endRow() {
        if (++m_pending == rowsPerStatement) {
            submit(m_full);
        }
        resetRow();
    }

    // Writes the rows still pending and waits until the writer has stepped everything. Call
    // before the statements are destroyed.
    void finish() {
        if (m_pending > 0) {
            sqlite3_stmt* rest = nullptr;
            try {
                m_writer.drain();
                rest = prepare(m_pending);
                submit(rest);
                m_writer.drain();
            } catch (...) {
                sqlite3_finalize(rest);
                throw;
            }
            sqlite3_finalize(rest);
            resetRow();
        }
        m_writer.drain();
    }

private:
    sqlite3_stmt* prepare(std::size_t rows) {
        std::string sql = "INSERT INTO " + m_table + " (";
        for (std::size_t c = 0; c < m_columns.size(); ++c) {
            sql += (c ? ", " : "") + std::string(m_columns[c].name);
        }
        sql += ") VALUES ";
        for (std::size_t r = 0; r < rows; ++r) {
            sql += r ? ", (" : "(";
            for (std::size_t c = 0; c < m_columns.size(); ++c) {
                sql += c ? ", ?" : "?";
            }
            sql += ")";
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            throw GenerationError("Could not prepare the " + m_table +
                                  " insert: " + sqlite3_errmsg(m_db) + ".");
        }
        return stmt;
    }

    void resetRow() {
        for (std::size_t c = 0; c < m_columns.size(); ++c) {
            m_values[m_pending * m_columns.size() + c] = m_columns[c].initial;
        }
    }

    void submit(sqlite3_stmt* stmt) {
        const std::size_t count = m_pending * m_columns.size();
        std::vector<Value> next = m_writer.spareBuffer(m_values.size());
        m_writer.submit({stmt, std::exchange(m_values, std::move(next)), count, &m_table});
        m_pending = 0;
    }

    sqlite3* m_db;
    Writer& m_writer;
    std::string m_table;
    std::span<const Column> m_columns;
    std::vector<Value> m_values;
    std::size_t m_pending = 0;
    sqlite3_stmt* m_full = nullptr;
};

using Null = std::monostate;

// In MessageField order, each with the value a row gets when it does not set it.
const BatchInsert::Column messageColumns[] = {
    {"ROWID", Null{}},
    {"guid", Null{}},
    {"text", Null{}},
    {"handle_id", std::int64_t{0}},
    {"service", Null{}},
    {"account", Null{}},
    {"account_guid", Null{}},
    {"attributedBody", Null{}},
    {"version", std::int64_t{0}},
    {"date", Null{}},
    {"date_read", std::int64_t{0}},
    {"date_delivered", std::int64_t{0}},
    {"is_delivered", std::int64_t{0}},
    {"is_finished", std::int64_t{0}},
    {"is_from_me", std::int64_t{0}},
    {"is_read", std::int64_t{0}},
    {"is_sent", std::int64_t{0}},
    {"cache_has_attachments", std::int64_t{0}},
    {"item_type", std::int64_t{0}},
    {"other_handle", std::int64_t{0}},
    {"group_title", Null{}},
    {"group_action_type", std::int64_t{0}},
    {"associated_message_guid", Null{}},
    {"associated_message_type", std::int64_t{0}},
    {"destination_caller_id", Null{}},
    {"reply_to_guid", Null{}},
    {"ck_sync_state", std::int64_t{0}},
    {"part_count", Null{}},
};

const BatchInsert::Column joinColumns[] = {
    {"chat_id", Null{}},
    {"message_id", Null{}},
    {"message_date", std::int64_t{0}},
};

struct Person {
    std::int64_t handleRowID;
    std::int64_t smsHandleRowID; // 0 when the person has no second row
};

struct Chat {
    std::int64_t rowID = 0;
    bool group = false;
    bool sms = false;
    std::vector<std::int64_t> members;
    // The latest message, which a reaction or a reply points at.
    std::string lastGUID;
    std::string lastText;
};

// A phone number in the fictional 555-0101…0199 range, written in one of the forms Messages
// keeps: E.164, spaced and bracketed, ten bare digits, or hyphenated.
std::string phoneNumber(std::size_t index, Random& random) {
    const std::string_view area = areaCodes[(index / 99) % areaCodes.size()];
    char line[5];
    std::snprintf(line, sizeof line, "%04zu", 101 + index % 99);
    const double form = random.unit();
    if (form < 0.55) {
        return "+1" + std::string(area) + "555" + line;
    }
    if (form < 0.70) {
        return "+1 (" + std::string(area) + ") 555-" + line;
    }
    if (form < 0.85) {
        return std::string(area) + "555" + line;
    }
    return std::string(area) + "-555-" + line;
}

std::string emailAddress(std::size_t index, Random& random) {
    const std::string_view first = firstNames[index % firstNames.size()];
    const std::string_view last = lastNames[(index / firstNames.size()) % lastNames.size()];
    std::string local = std::string(first) + "." + std::string(last);
    const std::size_t round = index / (firstNames.size() * lastNames.size());
    if (round > 0) {
        local += std::to_string(round);
    }
    const double form = random.unit();
    if (form < 0.5) {
        std::transform(local.begin(), local.end(), local.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return local + "@example.com";
    }
    if (form < 0.75) {
        return local + "@example.com";
    }
    return local + "@Example.COM";
}

class MessageText {
public:
    explicit MessageText(Random& random)
        : m_random(random) {}

    // Mostly short, sometimes a paragraph: 5 to about 300 bytes, now and then an emoji or a
    // word with accents, so both the short and the long typed-stream length forms occur.
    std::string next() {
        const double bucket = m_random.unit();
        const std::size_t target =
            static_cast<std::size_t>(bucket < 0.55   ? m_random.between(5, 40)
                                     : bucket < 0.85 ? m_random.between(40, 120)
                                                     : m_random.between(120, 300));
        std::string text;
        bool capitalise = true;
        while (text.size() < 5 || text.size() < target) {
            std::string word(m_random.pick(words));
            if (!text.empty() && text.size() + 1 + word.size() > target && text.size() >= 5) {
                break;
            }
            if (capitalise) {
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
                capitalise = false;
            }
            if (!text.empty()) {
                text.push_back(' ');
            }
            text += word;
            const double punctuation = m_random.unit();
            if (punctuation < 0.06) {
                text.push_back(',');
            } else if (punctuation < 0.14) {
                text.push_back(m_random.pick(std::string_view(".?!")));
                capitalise = true;
            }
        }
        if (m_random.chance(0.10) && text.size() + 5 <= 300) {
            text.push_back(' ');
            text += m_random.pick(emoji);
        }
        return text;
    }

private:
    Random& m_random;
};

std::int64_t startOfTodayUnixSeconds() {
    const auto now = std::chrono::system_clock::now();
    const auto today = std::chrono::floor<std::chrono::days>(now);
    return std::chrono::duration_cast<std::chrono::seconds>(today.time_since_epoch()).count();
}

void removeDatabaseFiles(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::path file = path;
        file += suffix;
        std::error_code error;
        std::filesystem::remove(file, error);
        if (error) {
            throw FileSystemError("Could not remove " + file.string() + ": " + error.message() +
                                  ".");
        }
    }
}

class Generator {
public:
    explicit Generator(const MessagesDatabaseGenerator::Options& options)
        : m_options(options)
        , m_random(options.seed)
        , m_text(m_random) {}

    MessagesDatabaseGenerator::Summary run() {
        if (m_options.messages < 0 || m_options.chats < 1) {
            throw GenerationError("A database needs at least one conversation and no negative "
                                  "message count.");
        }
        const auto started = std::chrono::steady_clock::now();
        removeDatabaseFiles(m_options.path);
        try {
            Connection connection(m_options.path);
            connection.execute("PRAGMA page_size = 4096; PRAGMA journal_mode = OFF;"
                               " PRAGMA synchronous = OFF; PRAGMA cache_size = -1048576;"
                               " PRAGMA temp_store = MEMORY;",
                               "set up the generated database");
            connection.execute("BEGIN", "start the transaction");
            connection.execute(schemaSQL, "create the tables");
            addHandles(connection);
            addChats(connection);
            addMessages(connection);
            connection.execute(indexSQL, "create the indexes");
            connection.execute("COMMIT", "commit the generated rows");
            // Back to the default rollback journal, as a file Messages left behind would have.
            connection.execute("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;",
                               "restore the rollback journal");
            connection.close();
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove(m_options.path, ignored);
            throw;
        }
        m_summary.fileBytes = std::filesystem::file_size(m_options.path);
        m_summary.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return m_summary;
    }

private:
    std::int64_t addHandle(Insert& insert, const std::string& id, std::string_view service,
                           bool keepRawForm) {
        insert.text(1, id).text(2, std::string_view("us")).text(3, service);
        if (keepRawForm) {
            insert.text(4, id);
        } else {
            insert.null(4);
        }
        ++m_summary.handles;
        const std::int64_t rowID = insert.run();
        if (m_handleText.size() <= static_cast<std::size_t>(rowID)) {
            m_handleText.resize(static_cast<std::size_t>(rowID) + 1);
        }
        m_handleText[static_cast<std::size_t>(rowID)] = id;
        return rowID;
    }

    // About 90 % of conversations are one-to-one, each with its own correspondent; groups draw
    // their members from everyone. Some people also have a second row for SMS, either with the
    // same id or with the number written another way.
    void addHandles(const Connection& connection) {
        const std::int64_t groups = std::max<std::int64_t>(m_options.chats / 10, 0);
        m_oneToOne = m_options.chats - groups;
        const std::int64_t people = m_oneToOne + std::max<std::int64_t>(60, m_oneToOne / 3);
        const std::size_t phoneCapacity = areaCodes.size() * 99;

        Insert insert(connection,
                      "INSERT INTO handle (id, country, service, uncanonicalized_id)"
                      " VALUES (?1, ?2, ?3, ?4)",
                      "handle");
        std::size_t phones = 0;
        std::size_t emails = 0;
        m_people.reserve(static_cast<std::size_t>(people));
        for (std::int64_t i = 0; i < people; ++i) {
            const bool phone = phones < phoneCapacity && m_random.chance(0.7);
            const std::size_t index = phone ? phones++ : emails++;
            const std::string id =
                phone ? phoneNumber(index, m_random) : emailAddress(index, m_random);
            Person person{addHandle(insert, id, "iMessage", phone && m_random.chance(0.2)), 0};
            if (phone && m_random.chance(0.15)) {
                // Half keep the same id, half the same number written another way.
                const std::string smsID = m_random.chance(0.5) ? id : phoneNumber(index, m_random);
                person.smsHandleRowID = addHandle(insert, smsID, "SMS", false);
            }
            m_people.push_back(person);
        }
    }

    void addChats(const Connection& connection) {
        Insert chat(connection,
                    "INSERT INTO chat (guid, style, state, account_id, chat_identifier,"
                    " service_name, room_name, account_login, is_archived, last_addressed_handle,"
                    " display_name, group_id, is_filtered, successful_query,"
                    " last_read_message_timestamp)"
                    " VALUES (?1, ?2, 3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, 1, 0)",
                    "chat");
        Insert member(connection,
                      "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)",
                      "chat_handle_join");
        const std::string imessageAccount = uuid(m_random);
        const std::string smsAccount = uuid(m_random);
        m_imessageAccountGUID = uuid(m_random);
        m_smsAccountGUID = uuid(m_random);

        // Each one-to-one conversation gets its own correspondent, drawn in random order.
        std::vector<std::size_t> order = shuffled(m_people.size());
        for (std::int64_t c = 0; c < m_options.chats; ++c) {
            Chat info;
            info.group = c >= m_oneToOne;
            std::string identifier;
            std::string guid;
            if (!info.group) {
                const Person& person = m_people[order[static_cast<std::size_t>(c)]];
                info.sms = person.smsHandleRowID != 0 && m_random.chance(0.7);
                info.members.push_back(info.sms ? person.smsHandleRowID : person.handleRowID);
                identifier = m_handleText[static_cast<std::size_t>(info.members.front())];
                guid = std::string(info.sms ? "SMS" : "iMessage") + ";-;" + identifier;
            } else {
                info.sms = m_random.chance(0.08);
                const std::int64_t size = m_random.between(3, 8);
                while (static_cast<std::int64_t>(info.members.size()) < size) {
                    const Person& person = m_random.pick(m_people);
                    const std::int64_t handle = info.sms && person.smsHandleRowID != 0
                                                    ? person.smsHandleRowID
                                                    : person.handleRowID;
                    if (std::find(info.members.begin(), info.members.end(), handle) ==
                        info.members.end()) {
                        info.members.push_back(handle);
                    }
                }
                char digits[24];
                std::snprintf(
                    digits, sizeof digits, "chat%018llu",
                    static_cast<unsigned long long>(m_random.next() % 1000000000000000000ULL));
                identifier = digits;
                guid = std::string(info.sms ? "SMS" : "iMessage") + ";+;" + identifier;
            }
            const std::string groupID = uuid(m_random);
            const std::string displayName =
                info.group && m_random.chance(0.4) ? std::string(m_random.pick(groupNames)) : "";
            const std::string_view service = info.sms ? "SMS" : "iMessage";
            const std::string login =
                info.sms ? "P:" + std::string(ownerPhone) : "E:" + std::string(ownerEmail);
            chat.text(1, guid)
                .integer(2, info.group ? 43 : 45)
                .text(3, std::string_view(info.sms ? smsAccount : imessageAccount))
                .text(4, identifier)
                .text(5, service)
                .text(7, login)
                .integer(8, m_random.chance(0.02) ? 1 : 0)
                .text(9, info.sms ? ownerPhone : ownerEmail)
                .text(10, displayName)
                .text(11, groupID);
            if (info.group) {
                chat.text(6, identifier);
            } else {
                chat.null(6);
            }
            info.rowID = chat.run();
            for (const std::int64_t handle : info.members) {
                member.integer(1, info.rowID).integer(2, handle).run();
            }
            if (info.group) {
                m_groupChats.push_back(m_chats.size());
                ++m_summary.groupChats;
            }
            m_chats.push_back(std::move(info));
            ++m_summary.chats;
        }

        // Activity follows a long tail: a few conversations carry most of the traffic.
        const std::vector<std::size_t> rank = shuffled(m_chats.size());
        m_cumulativeWeights.resize(m_chats.size());
        double total = 0;
        for (std::size_t i = 0; i < m_chats.size(); ++i) {
            total += 1.0 / std::pow(static_cast<double>(rank[i] + 1), 0.9);
            m_cumulativeWeights[i] = total;
        }
    }

    std::vector<std::size_t> shuffled(std::size_t count) {
        std::vector<std::size_t> items(count);
        for (std::size_t i = 0; i < count; ++i) {
            items[i] = i;
        }
        for (std::size_t i = count; i > 1; --i) {
            std::swap(items[i - 1], items[m_random.below(i)]);
        }
        return items;
    }

    std::size_t pickChat() {
        const double point = m_random.unit() * m_cumulativeWeights.back();
        const auto found =
            std::upper_bound(m_cumulativeWeights.begin(), m_cumulativeWeights.end(), point);
        return std::min(static_cast<std::size_t>(found - m_cumulativeWeights.begin()),
                        m_chats.size() - 1);
    }

    void addMessages(const Connection& connection) {
        Writer writer(connection.get());
        BatchInsert message(connection.get(), writer, "message", messageColumns);
        BatchInsert join(connection.get(), writer, "chat_message_join", joinColumns);

        constexpr std::int64_t second = 1'000'000'000;
        const std::int64_t endUnix = m_options.endUnixSeconds.value_or(startOfTodayUnixSeconds());
        const std::int64_t end = (endUnix - AppleEpoch::offsetFromUnix) * second;
        const std::int64_t span = static_cast<std::int64_t>(8 * 365.25 * 86400) * second;
        const std::int64_t start = end - span;
        const std::int64_t step =
            m_options.messages > 0 ? std::max<std::int64_t>(span / m_options.messages, 2) : 1;
        const std::string imessageAccount = "E:" + std::string(ownerEmail);
        const std::string smsAccount = "P:" + std::string(ownerPhone);

        for (std::int64_t rowID = 1; rowID <= m_options.messages; ++rowID) {
            const std::int64_t date =
                start + (rowID - 1) * step +
                static_cast<std::int64_t>(m_random.below(static_cast<std::uint64_t>(step / 2)));
            std::size_t chatIndex = pickChat();
            const double kind = m_random.unit();
            const bool event = kind < 0.01 && !m_groupChats.empty();
            if (event) {
                chatIndex = m_random.pick(m_groupChats);
            }
            Chat& chat = m_chats[chatIndex];
            const bool reaction = !event && kind < 0.06 && !chat.lastGUID.empty();
            const bool fromMe = m_random.chance(0.6);
            std::string guid = uuid(m_random);

            std::int64_t handleID = 0;
            if (!chat.group) {
                handleID = chat.members.front();
            } else if (!fromMe) {
                handleID = m_random.pick(chat.members);
            }

            std::optional<std::string> text;
            bool attachment = false;
            if (event) {
                const std::int64_t itemType = m_random.between(1, 3);
                message.set(mItemType, itemType);
                if (itemType == 1) {
                    message.set(mOtherHandle, m_random.pick(chat.members));
                    message.set(mGroupActionType, m_random.between(0, 1));
                } else if (itemType == 2) {
                    message.set(mGroupTitle, std::string(m_random.pick(groupNames)));
                } else {
                    message.set(mGroupActionType, m_random.between(0, 1));
                }
                ++m_summary.groupEvents;
            } else if (reaction) {
                // Taking a reaction back is rarer than giving one.
                const ReactionForm& form =
                    reactionForms[(m_random.chance(0.15) ? 6 : 0) + m_random.below(6)];
                message.set(mAssociatedType, form.type);
                message.set(mAssociatedGUID, "p:0/" + chat.lastGUID);
                text = chat.lastText.empty() || chat.lastText == objectReplacement
                           ? std::string(form.verb) + " an image"
                           : std::string(form.verb) + " \u201C" + chat.lastText + "\u201D";
                ++m_summary.reactions;
            } else {
                attachment = m_random.chance(0.03);
                text = m_text.next();
                if (attachment) {
                    text = m_random.chance(0.5) ? std::string(objectReplacement)
                                                : std::string(objectReplacement) + *text;
                }
            }

            // A third of the rows keep their text only in the archived attributed string, as
            // newer versions of Messages write them; half of the others carry both.
            if (text) {
                if (m_random.chance(1.0 / 3.0)) {
                    message.set(mAttributedBody, tern::testing::typedStreamBlob(*text));
                    if (!m_random.chance(0.8)) {
                        message.set(mText, std::string());
                    }
                    ++m_summary.bodyOnlyMessages;
                } else {
                    if (m_random.chance(0.5)) {
                        message.set(mAttributedBody, tern::testing::typedStreamBlob(*text));
                    }
                    message.set(mText, *text);
                }
            }

            message.set(mRowID, rowID);
            message.set(mGuid, guid);
            message.set(mHandleID, handleID);
            message.set(mService, std::string(chat.sms ? "SMS" : "iMessage"));
            message.set(mAccount, chat.sms ? smsAccount : imessageAccount);
            message.set(mAccountGUID, chat.sms ? m_smsAccountGUID : m_imessageAccountGUID);
            message.set(mVersion, 10);
            message.set(mDate, date);
            message.set(mIsFinished, 1);
            message.set(mIsFromMe, fromMe ? 1 : 0);
            message.set(mHasAttachments, attachment ? 1 : 0);
            message.set(mDestinationCallerID, std::string(chat.sms ? ownerPhone : ownerEmail));
            message.set(mCkSyncState, m_random.chance(0.9) ? 1 : 0);
            message.set(mPartCount, event ? 0 : 1);
            message.set(mIsDelivered, 1);
            if (fromMe) {
                message.set(mDateDelivered,
                            date + static_cast<std::int64_t>(m_random.below(30)) * second);
                message.set(mIsSent, 1);
            } else {
                message.set(mDateRead,
                            date + static_cast<std::int64_t>(m_random.below(3600)) * second);
                message.set(mIsRead, 1);
            }
            if (!chat.lastGUID.empty()) {
                message.set(mReplyToGUID, chat.lastGUID);
            }
            message.endRow();
            ++m_summary.messages;

            addJoin(join, chat.rowID, rowID, date);
            if (!event && m_chats.size() > 1 && m_random.chance(0.005)) {
                std::size_t other = pickChat();
                if (other == chatIndex) {
                    other = (chatIndex + 1) % m_chats.size();
                }
                addJoin(join, m_chats[other].rowID, rowID, date);
                ++m_summary.messagesInTwoChats;
            }

            if (!event && !reaction) {
                chat.lastGUID = std::move(guid);
                chat.lastText = std::move(*text);
            }
        }
        message.finish();
        join.finish();
    }

    void addJoin(BatchInsert& join, std::int64_t chatID, std::int64_t messageID,
                 std::int64_t date) {
        join.set(0, chatID);
        join.set(1, messageID);
        join.set(2, date);
        join.endRow();
        ++m_summary.chatMessageJoins;
    }

    const MessagesDatabaseGenerator::Options& m_options;
    Random m_random;
    MessageText m_text;
    MessagesDatabaseGenerator::Summary m_summary;
    std::int64_t m_oneToOne = 0;
    std::vector<Person> m_people;
    std::vector<std::string> m_handleText; // by handle row id
    std::vector<Chat> m_chats;
    std::vector<std::size_t> m_groupChats;
    std::vector<double> m_cumulativeWeights;
    std::string m_imessageAccountGUID;
    std::string m_smsAccountGUID;
};

} // namespace

MessagesDatabaseGenerator::Summary MessagesDatabaseGenerator::generate(const Options& options) {
    return Generator(options).run();
}

namespace {

// A fake UDID in the form recent iPhones have ("00008110-" and 16 hexadecimal digits).
std::string fakeIdentifier(std::uint64_t seed, int device) {
    std::mt19937_64 random(seed * 1000003U + static_cast<std::uint64_t>(device));
    char text[32];
    std::snprintf(text, sizeof text, "00008110-%016llX", static_cast<unsigned long long>(random()));
    return text;
}

testing::IPhoneBackupWriter::Status
writerStatus(MessagesDatabaseGenerator::BackupOptions::Status status) {
    using Status = MessagesDatabaseGenerator::BackupOptions::Status;
    switch (status) {
    case Status::missing:
        return testing::IPhoneBackupWriter::Status::missing;
    case Status::unfinished:
        return testing::IPhoneBackupWriter::Status::unfinished;
    case Status::finished:
        break;
    }
    return testing::IPhoneBackupWriter::Status::finished;
}

} // namespace

std::vector<std::pair<std::filesystem::path, MessagesDatabaseGenerator::Summary>>
MessagesDatabaseGenerator::generateBackup(const Options& options, const BackupOptions& backup) {
    if (backup.devices < 1) {
        throw GenerationError("A backup needs at least one device.");
    }
    std::vector<std::pair<std::filesystem::path, Summary>> written;
    for (int device = 0; device < backup.devices; ++device) {
        const std::filesystem::path folder =
            backup.devices == 1 ? backup.folder
                                : backup.folder / fakeIdentifier(options.seed, device);
        Options deviceOptions = options;
        deviceOptions.seed = options.seed + static_cast<std::uint64_t>(device);
        deviceOptions.path = testing::IPhoneBackupWriter::messagesPath(folder);
        std::filesystem::create_directories(deviceOptions.path.parent_path());
        Summary summary = generate(deviceOptions);

        testing::IPhoneBackupWriter::Options writer;
        writer.deviceName =
            device == 0 ? backup.deviceName : backup.deviceName + " " + std::to_string(device + 1);
        writer.backupUnixSeconds =
            options.endUnixSeconds.value_or(startOfTodayUnixSeconds()) - 3600 * device;
        writer.encrypted = backup.encrypted;
        writer.status = writerStatus(backup.status);
        testing::IPhoneBackupWriter::write(folder, deviceOptions.path, writer);
        written.emplace_back(folder, summary);
    }
    return written;
}

} // namespace tern::bench
