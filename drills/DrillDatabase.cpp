#include "drills/DrillDatabase.h"

#include "core/messages/AppleEpoch.h"
#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "tests/support/KeyedArchiveBlob.h"
#include "tests/support/TypedStreamBlob.h"

#include <exception>
#include <set>

namespace vuvo::drills {

namespace {

using Message = tern::testing::MessagesDatabaseBuilder::Message;

constexpr std::int64_t firstDate = 700'000'000'000'000'000;
constexpr std::int64_t minute = 60'000'000'000;

std::string hexBytes(const std::string& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4U]);
        hex.push_back(digits[byte & 0x0FU]);
    }
    return hex;
}

} // namespace

DrillDatabase::DrillDatabase(const std::filesystem::path& path, std::string guidPrefix,
                             bool keepBodies)
    : m_builder(std::make_unique<tern::testing::MessagesDatabaseBuilder>(path))
    , m_guidPrefix(std::move(guidPrefix))
    , m_keepBodies(keepBodies) {
    auto& db = *m_builder;
    std::vector<std::int64_t> known;
    std::vector<std::int64_t> strangers;
    for (int index = 0; index < 4; ++index) {
        const std::string friendHandle = "+1555555010" + std::to_string(index);
        const std::string strangerHandle = "+1555555020" + std::to_string(index);
        known.push_back(db.addHandle(friendHandle));
        strangers.push_back(db.addHandle(strangerHandle));
        m_handles.push_back(friendHandle);
        m_handles.push_back(strangerHandle);
        if (const auto key =
                tern::HandleNormalizer::matchHint(tern::Handle::classify(friendHandle))) {
            m_hints.insert(*key);
        }
    }
    int chat = 0;
    for (const std::int64_t handle : known) {
        m_conversations.push_back(
            {db.addChat("chat-drill-" + std::to_string(++chat), 45, {handle}), handle, true});
    }
    for (const std::int64_t handle : strangers) {
        m_conversations.push_back(
            {db.addChat("chat-drill-" + std::to_string(++chat), 45, {handle}), handle, false});
    }
    m_conversations.push_back(
        {db.addChat("chat-drill-" + std::to_string(++chat), 43, {known[0], strangers[0]}), 0,
         true});
    m_conversations.push_back(
        {db.addChat("chat-drill-" + std::to_string(++chat), 43, {strangers[1], strangers[2]}), 0,
         false});
}

DrillDatabase::~DrillDatabase() = default;

std::vector<WrittenMessage> DrillDatabase::addMessages(int count) {
    std::vector<WrittenMessage> added;
    m_builder->execute("BEGIN");
    for (int index = 0; index < count; ++index) {
        const std::int64_t n = m_next++;
        const Conversation& conversation =
            m_conversations[static_cast<std::size_t>(n) % m_conversations.size()];
        const std::string text = "fake text " + std::to_string(n) +
                                 " of the drill, padded so that the database spans many pages";
        Message message;
        message.guid = m_guidPrefix + "-" + std::to_string(1'000'000 + n);
        message.date = firstDate + n * minute;
        message.isFromMe = n % 3 == 0;
        message.chatIDs = {conversation.chatID};
        if (conversation.partner != 0) {
            message.handleID = conversation.partner;
        } else if (!message.isFromMe) {
            // A member of the group other than the user: the first one is enough here.
            message.handleID = 1;
        }
        switch (n % 5) {
        case 1:
            message.attributedBody = tern::testing::typedStreamBlob(text);
            break;
        case 2:
            message.attributedBody = tern::testing::keyedArchiveBlob(text);
            break;
        default:
            message.text = text;
            break;
        }
        WrittenMessage written;
        written.rowID = m_builder->addMessage(message);
        written.guid = *message.guid;
        if (m_keepBodies) {
            written.body = text;
        }
        written.knownConversation = conversation.known;
        added.push_back(written);
        m_messages.push_back(std::move(written));
    }
    m_builder->execute("COMMIT");
    return added;
}

WrittenMessage DrillDatabase::addRawMessage(const std::optional<std::string>& textBytes,
                                            const std::optional<tern::Bytes>& attributedBody,
                                            std::optional<std::string> body) {
    const std::int64_t n = m_next++;
    Message message;
    message.guid = m_guidPrefix + "-" + std::to_string(1'000'000 + n);
    message.date = firstDate + n * minute;
    message.handleID = m_conversations.front().partner;
    message.chatIDs = {m_conversations.front().chatID};
    message.attributedBody = attributedBody;
    WrittenMessage written;
    written.rowID = m_builder->addMessage(message);
    written.guid = *message.guid;
    written.body = std::move(body);
    written.knownConversation = true;
    if (textBytes) {
        // Bound through SQL so that bytes that are not UTF-8 arrive exactly as given.
        m_builder->execute("UPDATE message SET text = CAST(X'" + hexBytes(*textBytes) +
                           "' AS TEXT) WHERE ROWID = " + std::to_string(written.rowID));
    }
    m_messages.push_back(written);
    return written;
}

std::vector<std::string> DrillDatabase::privateTexts() const {
    std::vector<std::string> texts = m_handles;
    texts.emplace_back("fake text ");
    return texts;
}

void DrillDatabase::close() {
    m_builder->close();
}

std::map<std::int64_t, std::string> readableRows(const std::filesystem::path& database,
                                                 const std::vector<WrittenMessage>& written) {
    std::map<std::int64_t, std::string> rows;
    std::unique_ptr<tern::SQLiteDatabase> db;
    try {
        db = std::make_unique<tern::SQLiteDatabase>(database.string());
    } catch (const std::exception&) {
        return rows;
    }
    for (const WrittenMessage& message : written) {
        try {
            // A row the damage turned into something other than a user message (an item type,
            // a date that is no date) is passed over by design, so it is not expected either.
            db->query("SELECT guid, item_type, date FROM message WHERE ROWID = ?", {message.rowID},
                      [&](const tern::SQLiteDatabase::Row& row) {
                          const auto guid = row.string(0);
                          if (guid && row.integer(1) == 0 &&
                              tern::AppleEpoch::date(row.integer(2))) {
                              rows[message.rowID] = *guid;
                          }
                      });
        } catch (const std::exception&) {
            // This row (or the whole table) cannot be read.
        }
    }
    return rows;
}

nlohmann::ordered_json Verdict::toJSON() const {
    return {{"inScope", inScope},
            {"held", held},
            {"lost", lost},
            {"duplicates", duplicates},
            {"outOfScope", outOfScope},
            {"unknown", unknown},
            {"wrongBodies", wrongBodies},
            {"bodiesInMetadataOnly", bodiesInMetadataOnly}};
}

Verdict judge(const std::vector<WrittenMessage>& written,
              const std::map<std::int64_t, std::string>& readable, const ScanRig& rig,
              const Cursors& cursors, const Expectations& expectations) {
    Verdict verdict;
    const std::map<std::string, nlohmann::json> stored = rig.storedRecords();
    std::map<std::string, const WrittenMessage*> byGuid;
    for (const WrittenMessage& message : written) {
        byGuid.emplace(message.guid, &message);
    }

    std::set<std::string> counted;
    for (const WrittenMessage& message : written) {
        const bool inScope = expectations.allThreads || message.knownConversation;
        const auto read = readable.find(message.rowID);
        const bool isReadable = read != readable.end() && read->second == message.guid;
        const bool isHeld = stored.contains(message.guid);
        if (!inScope) {
            if (isHeld) {
                ++verdict.outOfScope;
            }
            continue;
        }
        if (!isReadable || !counted.insert(message.guid).second) {
            continue;
        }
        ++verdict.inScope;
        if (isHeld) {
            ++verdict.held;
        } else if (cursors.covers(message.rowID)) {
            ++verdict.lost;
        }
    }

    for (const auto& [guid, record] : stored) {
        const auto found = byGuid.find(guid);
        if (found == byGuid.end()) {
            ++verdict.unknown;
            continue;
        }
        const bool hasBody = record.contains("body") && record["body"].is_string();
        if (expectations.metadataOnly) {
            if (record.contains("body")) {
                ++verdict.bodiesInMetadataOnly;
            }
            continue;
        }
        if (!expectations.checkBodies) {
            continue;
        }
        const std::optional<std::string>& expected = found->second->body;
        const bool unavailable = record.value("bodyUnavailable", false);
        if (expected) {
            if (!hasBody || record["body"].get<std::string>() != *expected) {
                ++verdict.wrongBodies;
            }
        } else if (hasBody || !unavailable) {
            // An unreadable attributed body must be flagged, never replaced by something.
            ++verdict.wrongBodies;
        }
    }

    for (const auto& [guid, count] : rig.receivedGuids()) {
        if (count > 1) {
            verdict.duplicates += count - 1;
        }
    }
    return verdict;
}

} // namespace vuvo::drills
