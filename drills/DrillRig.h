#pragma once

#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/log/Log.h"
#include "devserver/DevServer.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/VirtualClock.h"

#include <nlohmann/json.hpp>

#include <QNetworkAccessManager>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

class QCoreApplication;

namespace vuvo::drills {

// The process a drill runs in: home and XDG folders in a sandbox under the work folder, Qt's test
// mode, the application object and the reference backend on loopback, whose CA the default TLS
// configuration trusts the way the application trusts a test backend (SSL_CERT_FILE and the same
// start-up call). Create one, first thing, in the child process. Throws std::runtime_error.
class DrillProcess {
public:
    DrillProcess(int& argc, char** argv, const std::filesystem::path& work);
    ~DrillProcess();

    DrillProcess(const DrillProcess&) = delete;
    DrillProcess& operator=(const DrillProcess&) = delete;

    devserver::DevServer& server() { return *m_server; }

private:
    std::unique_ptr<QCoreApplication> m_application;
    std::unique_ptr<devserver::DevServer> m_server;
};

// A log sink that keeps nothing but counts, and counts the lines that contain one of the
// forbidden texts (message texts, handles, tokens): none may reach a log.
class CountingLogSink final : public LogSink {
public:
    void forbid(std::string text) { m_forbidden.push_back(std::move(text)); }
    // Called with every line written (on the main thread).
    void setObserver(std::function<void(const QString&)> observer) {
        m_observer = std::move(observer);
    }
    void write(LogLevel level, const QString& category, const QString& message) override;

    std::int64_t lines() const { return m_lines; }
    std::int64_t linesWithForbiddenText() const { return m_leaks; }

private:
    std::vector<std::string> m_forbidden;
    std::function<void(const QString&)> m_observer;
    std::int64_t m_lines = 0;
    std::int64_t m_leaks = 0;
};

// Where the persisted cursors stand.
struct Cursors {
    std::int64_t watermark = 0;
    std::int64_t backfillCursor = 0;
    bool backfillDone = false;

    // Whether the cursors say the row has been read and acknowledged.
    bool covers(std::int64_t rowID) const {
        return rowID <= watermark && (backfillDone || rowID >= backfillCursor);
    }
    nlohmann::ordered_json toJSON() const;
};

// One account at the backend and one collector service over a database, with settings in memory,
// a virtual clock that runs through every wait at once, and a counting log.
class ScanRig {
public:
    ScanRig(devserver::DevServer& server, std::string account, CollectorService::Options options);
    ~ScanRig();

    ScanRig(const ScanRig&) = delete;
    ScanRig& operator=(const ScanRig&) = delete;

    // One whole scan, driven to its end on the event loop; absent when none started.
    std::optional<ScanSummary> scan(tern::CollectionMode mode, tern::ThreadScope scope,
                                    std::unordered_set<std::string> hints,
                                    std::stop_token stop = {});

    Cursors cursors() const;
    const std::string& account() const { return m_account; }
    CollectorService& service() { return *m_service; }
    VirtualClock& clock() { return m_clock; }
    CountingLogSink& log() { return m_log; }

    // Records the backend stores for the account, by guid.
    std::map<std::string, nlohmann::json> storedRecords() const;
    // How often each guid came in ingest requests since the last clearReceived().
    std::map<std::string, int> receivedGuids() const;

private:
    devserver::DevServer& m_server;
    std::string m_account;
    InMemorySettingsStore m_settings;
    WatermarkStore m_watermarks{m_settings};
    VirtualClock m_clock;
    CountingLogSink m_log;
    QNetworkAccessManager m_network;
    std::unique_ptr<CollectorService> m_service;
};

// "veriredar-evezez-" directories in the folder.
std::size_t leftoverCopies(const std::filesystem::path& temporaryDirectory);

// Resident memory of this process (VmRSS), in bytes; 0 when unknown.
std::int64_t residentBytes();
// Heap bytes in use: the sanitizer allocator's count in a sanitizer build, else mallinfo2's.
std::int64_t heapInUseBytes();
// Which of the two heapInUseBytes() reports.
const char* heapCounterName();

// Whether LeakSanitizer runs in this build.
bool leakCheckAvailable();
// Runs LeakSanitizer's check now; whether it found leaks (false without it).
bool leaksFoundNow();

// Prints one line of JSON on standard output and flushes it.
void printLine(const nlohmann::ordered_json& line);
// Progress on standard error.
void progress(const std::string& text);

} // namespace vuvo::drills
