#pragma once

#include "core/support/Bytes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tern::testing {

// Writes a small Messages database with the real table and index shapes, for tests. Parts of the
// schema can be left out to show how the collector copes with older or damaged databases.
class MessagesDatabaseBuilder {
public:
    struct Schema {
        bool messageTable = true;
        bool handleTable = true;
        bool chatTable = true;
        bool chatHandleJoin = true;
        bool chatMessageJoin = true;
        bool chatStyleColumn = true;
        // Columns of `message` to leave out, by name (for example "attributedBody").
        std::vector<std::string> omittedMessageColumns;
    };

    struct Message {
        std::optional<std::int64_t> rowID;
        std::optional<std::string> guid = std::string("auto");
        std::optional<std::string> text;
        std::optional<Bytes> attributedBody;
        std::int64_t handleID = 0;
        std::int64_t date = 700000000000000000;
        bool isFromMe = false;
        std::optional<std::string> service = std::string("iMessage");
        bool hasAttachments = false;
        std::int64_t associatedMessageType = 0;
        std::int64_t itemType = 0;
        std::vector<std::int64_t> chatIDs;
    };

    explicit MessagesDatabaseBuilder(const std::filesystem::path& path);
    MessagesDatabaseBuilder(const std::filesystem::path& path, const Schema& schema);
    ~MessagesDatabaseBuilder();

    MessagesDatabaseBuilder(const MessagesDatabaseBuilder&) = delete;
    MessagesDatabaseBuilder& operator=(const MessagesDatabaseBuilder&) = delete;

    std::int64_t addHandle(const std::string& id, const std::string& service = "iMessage");
    // A NULL handle id, as damaged rows have.
    std::int64_t addNullHandle();
    std::int64_t addChat(const std::optional<std::string>& guid, std::int64_t style,
                         const std::vector<std::int64_t>& handleIDs);
    // Returns the message's row id. A guid of "auto" is replaced by a fresh unique one.
    std::int64_t addMessage(const Message& message);
    void joinChatMessage(std::int64_t chatID, std::int64_t messageID);

    // Runs statements as they stand, for cases the helpers above do not cover.
    void execute(const std::string& sql);

    const std::filesystem::path& path() const noexcept { return m_path; }

    // Closes the connection so the file is complete on disk (also done by the destructor).
    void close();

private:
    void createSchema(const Schema& schema);

    std::filesystem::path m_path;
    sqlite3* m_db = nullptr;
    std::int64_t m_nextGuid = 1;
};

} // namespace tern::testing
