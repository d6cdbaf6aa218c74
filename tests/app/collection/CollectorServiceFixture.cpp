#include "tests/app/collection/CollectorServiceFixture.h"

#include "VuvoVuvad/backend/APIClient.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TaskOutcome.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <chrono>
#include <ostream>

namespace vuvo::testing {

namespace fs = std::filesystem;

// --- RecordingDefaults -------------------------------------------------------------------------

std::optional<std::int64_t> RecordingDefaults::integer(const std::string& key) const {
    return m_values.integer(key);
}
std::optional<bool> RecordingDefaults::boolean(const std::string& key) const {
    return m_values.boolean(key);
}
std::optional<std::string> RecordingDefaults::string(const std::string& key) const {
    return m_values.string(key);
}
std::optional<tern::Date> RecordingDefaults::date(const std::string& key) const {
    return m_values.date(key);
}
std::optional<tern::Bytes> RecordingDefaults::data(const std::string& key) const {
    return m_values.data(key);
}
void RecordingDefaults::setInteger(const std::string& key, std::int64_t value) {
    m_writes.push_back({key, std::to_string(value)});
    m_values.setInteger(key, value);
}
void RecordingDefaults::setBoolean(const std::string& key, bool value) {
    m_writes.push_back({key, value ? "true" : "false"});
    m_values.setBoolean(key, value);
}
void RecordingDefaults::setString(const std::string& key, const std::string& value) {
    m_writes.push_back({key, value});
    m_values.setString(key, value);
}
void RecordingDefaults::setDate(const std::string& key, tern::Date value) {
    m_writes.push_back({key, std::to_string(value.time_since_epoch().count()) + "us"});
    m_values.setDate(key, value);
}
void RecordingDefaults::setData(const std::string& key, const tern::Bytes& value) {
    m_writes.push_back({key, std::to_string(value.size()) + " bytes"});
    m_values.setData(key, value);
}
void RecordingDefaults::remove(const std::string& key) {
    m_writes.push_back({key, "(removed)"});
    m_values.remove(key);
}
bool RecordingDefaults::contains(const std::string& key) const {
    return m_values.contains(key);
}
QCoro::Task<void> RecordingDefaults::durable(Mark) {
    m_durableAfter.push_back(m_writes.size());
    co_return;
}

std::vector<RecordingDefaults::Write> RecordingDefaults::cursorWrites() const {
    std::vector<Write> result;
    std::copy_if(m_writes.begin(), m_writes.end(), std::back_inserter(result),
                 [](const Write& write) {
                     return write.key == WatermarkStore::highKey ||
                            write.key == WatermarkStore::backfillKey ||
                            write.key == WatermarkStore::backfillDoneKey;
                 });
    return result;
}

void PrintTo(const RecordingDefaults::Write& write, std::ostream* stream) {
    *stream << write.key << "=" << write.value;
}

std::vector<std::int64_t> Upload::rowIDs() const {
    std::vector<std::int64_t> result;
    for (const nlohmann::json& record : records) {
        result.push_back(record.at("rowID").get<std::int64_t>());
    }
    return result;
}

// --- the fixture -------------------------------------------------------------------------------

void CollectorServiceTest::SetUp() {
    server().clearFaults();
    server().clearReceived();
    // Of its own also when a test is repeated: the backend keeps the records it has seen.
    static int runs = 0;
    m_account = accountForCurrentTest() + "." + std::to_string(++runs);
    m_token = server().issueToken(m_account);
    m_source = m_directory / "Library" / "Messages" / "chat.db";
    m_snapshots = m_directory / "tmp";
    fs::create_directories(m_source.parent_path());
    fs::create_directories(m_snapshots);
    m_clock.setAutoAdvance(true);
}

void CollectorServiceTest::TearDown() {
    if (m_service) {
        EXPECT_FALSE(m_service->isScanning()) << "a scan was left running";
    }
    server().clearFaults();
}

IngestClient CollectorServiceTest::ingestClient() {
    return IngestClient(APIClient(&m_network, toQString(server().baseURL()),
                                  fixedToken(toQString(m_token)), 300.0));
}

std::unique_ptr<CollectorService> CollectorServiceTest::makeService(tern::Defaults& settings) {
    return makeService(m_watermarks, settings);
}

std::unique_ptr<CollectorService> CollectorServiceTest::makeService(WatermarkStore& watermarks,
                                                                    tern::Defaults& settings) {
    return std::make_unique<CollectorService>(watermarks, ingestClient(), settings, m_clock, m_log,
                                              CollectorService::Options{m_source, m_snapshots});
}

CollectorService& CollectorServiceTest::service() {
    if (!m_service) {
        m_service = makeService(m_defaults);
    }
    return *m_service;
}

tern::testing::MessagesDatabaseBuilder& CollectorServiceTest::database() {
    if (!m_builder) {
        m_builder = std::make_unique<tern::testing::MessagesDatabaseBuilder>(m_source);
    }
    return *m_builder;
}

tern::testing::MessagesDatabaseBuilder& CollectorServiceTest::replaceDatabase(
    const tern::testing::MessagesDatabaseBuilder::Schema& schema) {
    m_builder.reset();
    fs::remove(m_source);
    m_builder = std::make_unique<tern::testing::MessagesDatabaseBuilder>(m_source, schema);
    return *m_builder;
}

std::int64_t CollectorServiceTest::addChat(const std::vector<std::int64_t>& handleIDs) {
    return database().addChat("chat-fake-" + std::to_string(++m_chats),
                              handleIDs.size() > 1 ? 43 : 45, handleIDs);
}

std::int64_t CollectorServiceTest::addMessages(std::int64_t chatID, std::int64_t handleID,
                                               int count, int recentCount) {
    database().execute("BEGIN");
    std::int64_t last = 0;
    for (int index = 0; index < count; ++index) {
        tern::testing::MessagesDatabaseBuilder::Message message;
        message.text = "fake text " + std::to_string(index);
        message.handleID = handleID;
        message.chatIDs = {chatID};
        if (index >= count - recentCount) {
            message.date = anHourAgo;
        }
        last = database().addMessage(message);
    }
    database().execute("COMMIT");
    return last;
}

std::optional<ScanSummary> CollectorServiceTest::scan(tern::CollectionMode mode,
                                                      tern::ThreadScope scope,
                                                      std::unordered_set<std::string> hints,
                                                      ContactBridge::IdentityIndex index) {
    auto outcome = awaitOutcome(
        service().runScan(mode, scope, std::move(hints), std::nullopt, std::move(index)));
    EXPECT_FALSE(outcome.error) << "runScan never throws";
    return outcome.value.value_or(std::nullopt);
}

QCoro::Task<std::optional<ScanSummary>> CollectorServiceTest::startScan(std::stop_token stop,
                                                                        tern::CollectionMode mode) {
    return service().runScan(mode, tern::ThreadScope::allThreads, {}, std::nullopt, {},
                             std::move(stop));
}

std::vector<Upload> CollectorServiceTest::uploads() const {
    std::vector<Upload> result;
    for (const auto& request : server().received(ingestPath)) {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        Upload upload;
        upload.watermark = body.at("watermark").get<std::int64_t>();
        upload.records = body.at("records").get<std::vector<nlohmann::json>>();
        upload.body = request.body;
        result.push_back(std::move(upload));
    }
    return result;
}

std::vector<MemoryLogSink::Entry> CollectorServiceTest::loggedEntries() const {
    std::vector<MemoryLogSink::Entry> result;
    for (const auto& entry : m_log.entries()) {
        if (entry.category == u"collector") {
            result.push_back(entry);
        }
    }
    return result;
}

std::vector<std::string> CollectorServiceTest::snapshotDirectories() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_snapshots)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

namespace {

QCoro::Task<void> pollUntil(std::function<bool()> condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the awaited condition did not come about";
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
}

} // namespace

void waitUntil(const std::function<bool()>& condition) {
    QCoro::waitFor(pollUntil(condition));
}

} // namespace vuvo::testing
