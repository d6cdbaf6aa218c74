#pragma once

#include "drills/DrillRig.h"
#include "tests/support/MessagesDatabaseBuilder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vuvo::drills {

// One message the drill wrote, as the backend should come to hold it.
struct WrittenMessage {
    std::int64_t rowID = 0;
    std::string guid;
    // The text a reader should get back (from `text` or the attributed body); absent when the
    // message has none that can be read.
    std::optional<std::string> body;
    // In a conversation with a known contact.
    bool knownConversation = false;
};

// A Messages database of fake conversations, written through the test fixtures' builder: four
// one-to-one conversations with known contacts, four with strangers, a group with a known
// contact and one without. Message text sits in `text`, in typed-stream or in keyed-archive
// attributed bodies, in turn. Everything is a pure function of the order of calls, so a child
// process rebuilds exactly the database its parent described.
class DrillDatabase {
public:
    // Without `keepBodies` the messages() list leaves the texts out (for long runs).
    explicit DrillDatabase(const std::filesystem::path& path, std::string guidPrefix = "drill",
                           bool keepBodies = true);
    ~DrillDatabase();

    DrillDatabase(const DrillDatabase&) = delete;
    DrillDatabase& operator=(const DrillDatabase&) = delete;

    // Adds `count` ordinary messages in one transaction; returns them.
    std::vector<WrittenMessage> addMessages(int count);
    // One message in a known conversation with the given column values (`text` as raw bytes,
    // written as TEXT); `body` is what a reader should get back.
    WrittenMessage addRawMessage(const std::optional<std::string>& textBytes,
                                 const std::optional<tern::Bytes>& attributedBody,
                                 std::optional<std::string> body);

    // Guids of messages added from now on start with this.
    void setGuidPrefix(std::string prefix) { m_guidPrefix = std::move(prefix); }
    tern::testing::MessagesDatabaseBuilder& builder() { return *m_builder; }
    const std::vector<WrittenMessage>& messages() const { return m_messages; }
    // The match keys of the known contacts, as the backend's digest would answer them.
    const std::unordered_set<std::string>& hints() const { return m_hints; }
    // The handles and texts that must never reach a log.
    std::vector<std::string> privateTexts() const;
    void close();

private:
    struct Conversation {
        std::int64_t chatID = 0;
        std::int64_t partner = 0; // 0 in groups
        bool known = false;
    };

    std::unique_ptr<tern::testing::MessagesDatabaseBuilder> m_builder;
    std::string m_guidPrefix;
    bool m_keepBodies = true;
    std::vector<Conversation> m_conversations;
    std::vector<std::string> m_handles;
    std::unordered_set<std::string> m_hints;
    std::vector<WrittenMessage> m_messages;
    std::int64_t m_next = 0;
};

// What can still be read from a (possibly damaged) database: the guid at each row id of the
// messages that were written, each looked up on its own so that one bad page hides only its rows.
std::map<std::int64_t, std::string> readableRows(const std::filesystem::path& database,
                                                 const std::vector<WrittenMessage>& written);

// How a database's collection compares with what it holds.
struct Verdict {
    std::int64_t inScope = 0;    // readable messages in scope
    std::int64_t held = 0;       // of those, held by the backend
    std::int64_t lost = 0;       // covered by the cursors but not held
    std::int64_t outOfScope = 0; // held although out of scope
    std::int64_t duplicates = 0; // extra copies received
    std::int64_t unknown = 0;    // held records of no written message (garbled by damage)
    std::int64_t wrongBodies = 0;
    std::int64_t bodiesInMetadataOnly = 0;

    nlohmann::ordered_json toJSON() const;
};

struct Expectations {
    bool allThreads = true;
    bool metadataOnly = false;
    // Bodies must come back exactly (databases whose text was not damaged).
    bool checkBodies = true;
};

Verdict judge(const std::vector<WrittenMessage>& written,
              const std::map<std::int64_t, std::string>& readable, const ScanRig& rig,
              const Cursors& cursors, const Expectations& expectations);

} // namespace vuvo::drills
