#pragma once

#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/platform/DurableDefaults.h"
#include "core/support/InMemoryDefaults.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QNetworkAccessManager>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vuvo::testing {

inline const std::string ingestPath = "/api/v1/context/ingest";

// A settings store in memory that remembers every write, in order, as key and value text, and
// when durability was awaited. Its writes are durable at once.
class RecordingDefaults final : public DurableDefaults {
public:
    struct Write {
        std::string key;
        std::string value;
        bool operator==(const Write&) const = default;
    };

    std::optional<std::int64_t> integer(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::string> string(const std::string& key) const override;
    std::optional<tern::Date> date(const std::string& key) const override;
    std::optional<tern::Bytes> data(const std::string& key) const override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void setDate(const std::string& key, tern::Date value) override;
    void setData(const std::string& key, const tern::Bytes& value) override;
    void remove(const std::string& key) override;
    bool contains(const std::string& key) const override;
    Mark mark() const override { return m_writes.size(); }
    QCoro::Task<void> durable(Mark since = 0) override;
    void flush(Mark = 0) override {}

    const std::vector<Write>& writes() const { return m_writes; }
    // For each durable() call, how many writes had been made by then.
    const std::vector<std::size_t>& durableAfter() const { return m_durableAfter; }
    // Writes of the three cursor keys only.
    std::vector<Write> cursorWrites() const;
    void clearWrites() { m_writes.clear(); }

private:
    tern::InMemoryDefaults m_values;
    std::vector<Write> m_writes;
    std::vector<std::size_t> m_durableAfter;
};

void PrintTo(const RecordingDefaults::Write& write, std::ostream* stream);

// One ingest request as the reference backend received it.
struct Upload {
    std::int64_t watermark = 0;
    std::vector<nlohmann::json> records;
    std::string body;

    std::vector<std::int64_t> rowIDs() const;
};

// A collector service over a Messages database written by the test, the reference backend of the
// test run (a fresh account per test), a virtual clock and settings in memory.
// Members are public so that table-driven cases can prepare the fixture.
class CollectorServiceTest : public ::testing::Test {
public:
    // 2024-03-01T12:00:00Z minus one hour, in Messages' nanoseconds since 2001.
    static constexpr std::int64_t anHourAgo = 730'983'600'000'000'000;

    void SetUp() override;
    void TearDown() override;

    CollectorService& service();
    // A service of its own over the same settings and database, as a restarted process has.
    std::unique_ptr<CollectorService> makeService(tern::Defaults& settings);
    // The same over cursors of their own in `settings`.
    std::unique_ptr<CollectorService> makeService(WatermarkStore& watermarks,
                                                  tern::Defaults& settings);
    IngestClient ingestClient();

    tern::testing::MessagesDatabaseBuilder& database();
    // Replaces the database with a new, empty one (same path).
    tern::testing::MessagesDatabaseBuilder&
    replaceDatabase(const tern::testing::MessagesDatabaseBuilder::Schema& schema = {});
    std::int64_t addHandle(const std::string& handle) { return database().addHandle(handle); }
    // A conversation of these handles (a group when there are several); returns its row id.
    std::int64_t addChat(const std::vector<std::int64_t>& handleIDs);
    // `count` messages from `handleID` into the chat, in one transaction; the last
    // `recentCount` of them are dated an hour ago. Returns the last row id.
    std::int64_t addMessages(std::int64_t chatID, std::int64_t handleID, int count,
                             int recentCount = 0);

    // runScan with an empty identity index unless given, driven to its end.
    std::optional<ScanSummary> scan(tern::CollectionMode mode = tern::CollectionMode::withBodies,
                                    tern::ThreadScope scope = tern::ThreadScope::allThreads,
                                    std::unordered_set<std::string> hints = {},
                                    ContactBridge::IdentityIndex index = {});
    QCoro::Task<std::optional<ScanSummary>>
    startScan(std::stop_token stop = {},
              tern::CollectionMode mode = tern::CollectionMode::withBodies);

    std::vector<Upload> uploads() const;
    QStringList logged() const { return m_log.messages(QStringLiteral("collector")); }
    std::vector<MemoryLogSink::Entry> loggedEntries() const;
    // Directories left in the snapshots' temporary directory.
    std::vector<std::string> snapshotDirectories() const;

    tern::testing::TemporaryDirectory m_directory;
    std::filesystem::path m_source;
    std::filesystem::path m_snapshots;
    RecordingDefaults m_defaults;
    WatermarkStore m_watermarks{m_defaults};
    VirtualClock m_clock;
    MemoryLogSink m_log;
    QNetworkAccessManager m_network;
    std::string m_account;
    std::string m_token;
    std::unique_ptr<tern::testing::MessagesDatabaseBuilder> m_builder;
    std::unique_ptr<CollectorService> m_service;
    int m_chats = 0;
};

// Runs the event loop until `condition` holds (a test failure after ten seconds).
void waitUntil(const std::function<bool()>& condition);

inline Clock::Duration seconds(std::int64_t count) {
    return std::chrono::seconds(count);
}

} // namespace vuvo::testing
