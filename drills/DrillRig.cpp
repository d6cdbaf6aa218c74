#include "drills/DrillRig.h"

#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/TLSTrust.h"
#include "core/messages/ChatDatabaseSnapshot.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <stdexcept>

// GCC announces AddressSanitizer with a macro, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VUVO_DRILLS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUVO_DRILLS_SANITIZED 1
#endif
#endif

#if defined(VUVO_DRILLS_SANITIZED)
#include <sanitizer/lsan_interface.h>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vuvo::drills {

namespace fs = std::filesystem;

namespace {

QCoro::Task<std::optional<QString>> answerToken(std::optional<QString> token) {
    co_return token;
}

QCoro::Task<std::optional<ScanSummary>> runToEnd(QCoro::Task<std::optional<ScanSummary>> task) {
    co_return co_await std::move(task);
}

void setFolder(const fs::path& sandbox, const char* variable, const char* child) {
    const fs::path path = sandbox / child;
    fs::create_directories(path);
    qputenv(variable, QFile::encodeName(QString::fromStdString(path.string())));
}

} // namespace

// --- DrillProcess ------------------------------------------------------------------------------

DrillProcess::DrillProcess(int& argc, char** argv, const fs::path& work) {
    const fs::path sandbox = work / "sandbox";
    setFolder(sandbox, "HOME", "home");
    setFolder(sandbox, "XDG_CONFIG_HOME", "config");
    setFolder(sandbox, "XDG_STATE_HOME", "state");
    setFolder(sandbox, "XDG_CACHE_HOME", "cache");
    setFolder(sandbox, "XDG_DATA_HOME", "data");
    QStandardPaths::setTestModeEnabled(true);
    m_application = std::make_unique<QCoreApplication>(argc, argv);

    devserver::DevServer::Options options;
    options.dataDirectory = sandbox / "backend";
    m_server = std::make_unique<devserver::DevServer>(std::move(options));
    m_server->start();
    qputenv("SSL_CERT_FILE",
            QFile::encodeName(QString::fromStdString(m_server->caCertificateFile().string())));
    qunsetenv("SSL_CERT_DIR");
    if (TLSTrust::installTrustedCertificates() < 1) {
        throw std::runtime_error("The reference backend's CA was not added to the trusted ones.");
    }
}

DrillProcess::~DrillProcess() {
    m_server->stop();
    m_server.reset();
    m_application.reset();
}

// --- CountingLogSink ---------------------------------------------------------------------------

void CountingLogSink::write(LogLevel, const QString&, const QString& message) {
    ++m_lines;
    if (m_observer) {
        m_observer(message);
    }
    const std::string text = message.toStdString();
    for (const std::string& forbidden : m_forbidden) {
        if (text.find(forbidden) != std::string::npos) {
            ++m_leaks;
            return;
        }
    }
}

// --- Cursors -----------------------------------------------------------------------------------

nlohmann::ordered_json Cursors::toJSON() const {
    return {{"watermark", watermark},
            {"backfillCursor", backfillCursor == WatermarkStore::initialBackfillCursor
                                   ? nlohmann::ordered_json("initial")
                                   : nlohmann::ordered_json(backfillCursor)},
            {"backfillDone", backfillDone}};
}

// --- ScanRig -----------------------------------------------------------------------------------

ScanRig::ScanRig(devserver::DevServer& server, std::string account,
                 CollectorService::Options options)
    : m_server(server)
    , m_account(std::move(account)) {
    const std::string token = m_server.issueToken(m_account);
    m_log.forbid(token);
    m_clock.setAutoAdvance(true);
    IngestClient ingest(APIClient(
        &m_network, QString::fromStdString(m_server.baseURL()),
        [token = QString::fromStdString(token)] { return answerToken(token); }, 300.0));
    m_service = std::make_unique<CollectorService>(m_watermarks, std::move(ingest), m_settings,
                                                   m_clock, m_log, std::move(options));
}

ScanRig::~ScanRig() = default;

std::optional<ScanSummary> ScanRig::scan(tern::CollectionMode mode, tern::ThreadScope scope,
                                         std::unordered_set<std::string> hints,
                                         std::stop_token stop) {
    return QCoro::waitFor(runToEnd(
        m_service->runScan(mode, scope, std::move(hints), std::nullopt, {}, std::move(stop))));
}

Cursors ScanRig::cursors() const {
    return Cursors{m_watermarks.watermark(), m_watermarks.backfillCursor(),
                   m_watermarks.backfillDone()};
}

std::map<std::string, nlohmann::json> ScanRig::storedRecords() const {
    std::map<std::string, nlohmann::json> result;
    for (nlohmann::json& record : m_server.storedRecords(m_account)) {
        const std::string guid = record.value("guid", std::string());
        result.emplace(guid, std::move(record));
    }
    return result;
}

std::map<std::string, int> ScanRig::receivedGuids() const {
    std::map<std::string, int> counts;
    for (const auto& request : m_server.received("/api/v1/context/ingest")) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) {
            continue;
        }
        for (const auto& record : body["records"]) {
            if (record.is_object() && record.contains("guid") && record["guid"].is_string()) {
                ++counts[record["guid"].get<std::string>()];
            }
        }
    }
    return counts;
}

// --- helpers -----------------------------------------------------------------------------------

std::size_t leftoverCopies(const fs::path& temporaryDirectory) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry(temporaryDirectory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(
                tern::ChatDatabaseSnapshot::directoryPrefix)) {
            ++count;
        }
    }
    return count;
}

std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

std::int64_t heapInUseBytes() {
#if defined(VUVO_DRILLS_SANITIZED)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

const char* heapCounterName() {
#if defined(VUVO_DRILLS_SANITIZED)
    return "sanitizer allocator";
#else
    return "mallinfo2";
#endif
}

bool leakCheckAvailable() {
#if defined(VUVO_DRILLS_SANITIZED)
    return true;
#else
    return false;
#endif
}

bool leaksFoundNow() {
#if defined(VUVO_DRILLS_SANITIZED)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

void printLine(const nlohmann::ordered_json& line) {
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cout.flush();
}

void progress(const std::string& text) {
    std::fprintf(stderr, "[drills] %s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace vuvo::drills
