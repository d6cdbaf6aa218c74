#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vuvo::devserver {

// The server's SQLite store of ingested records and diagnostic lines, per account. A record is
// identified by its guid and conversation: the same message joined to two conversations is two
// records, and a record sent again is recognised and not stored twice. Thread-safe.
class RecordStore {
public:
    struct Record {
        std::string guid;
        std::optional<std::string> chatGUID;
        nlohmann::json json; // as the client sent it
    };

    // Opens or creates the database file.
    explicit RecordStore(const std::filesystem::path& file);
    ~RecordStore();

    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Stores, in one transaction, those records not yet held; for each record, whether it was new.
    std::vector<bool> add(const std::string& account, const std::vector<Record>& records);
    // In the order they were first stored.
    std::vector<nlohmann::json> records(const std::string& account) const;

    void addDiagnostics(const std::string& account, const std::string& client,
                        const std::vector<std::string>& lines);
    std::vector<std::string> diagnosticLines(const std::string& account) const;

private:
    void execute(const char* sql) const;
    [[noreturn]] void fail(const std::string& what) const;

    mutable std::mutex m_mutex;
    sqlite3* m_database = nullptr;
};

} // namespace vuvo::devserver
