#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/Retrying.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/collection/UploadRetryPolicy.h"
#include "core/support/CancellationError.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTimer>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using namespace std::chrono_literals;

// --- retrying itself, with a scripted operation and a recorded wait --------------------------

struct Script {
    // What each attempt throws; attempts beyond the list succeed with their number.
    std::vector<std::exception_ptr> failures;
    int attempts = 0;
    std::vector<double> waits;
    std::vector<std::pair<int, double>> notices;
    bool failWaits = false;
};

QCoro::Task<int> scriptedAttempt(std::shared_ptr<Script> script) {
    const auto index = static_cast<std::size_t>(script->attempts++);
    if (index < script->failures.size()) {
        std::rethrow_exception(script->failures[index]);
    }
    co_return script->attempts;
}

QCoro::Task<void> scriptedWait(std::shared_ptr<Script> script, double seconds) {
    script->waits.push_back(seconds);
    if (script->failWaits) {
        throw tern::CancellationError();
    }
    co_return;
}

QCoro::Task<int> runScript(std::shared_ptr<Script> script, std::vector<double> delays,
                           bool retryable) {
    return retrying(
        std::move(delays), [retryable](const std::exception&) { return retryable; },
        [script](double seconds) { return scriptedWait(script, seconds); },
        [script](const std::exception&, int retry, double delay) {
            script->notices.emplace_back(retry, delay);
        },
        [script] { return scriptedAttempt(script); });
}

std::exception_ptr timedOut() {
    return std::make_exception_ptr(TransportError(tern::URLError::timedOut));
}

TEST(RetryingTest, RetriesAfterEachDelayUntilSuccess) {
    auto script = std::make_shared<Script>();
    script->failures = {timedOut(), timedOut()};
    EXPECT_EQ(await(runScript(script, {1.5, 2.5, 3.5}, true)), 3);
    EXPECT_EQ(script->waits, (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(script->notices, (std::vector<std::pair<int, double>>{{1, 1.5}, {2, 2.5}}));
}

TEST(RetryingTest, ExhaustedDelaysRethrowTheLastFailure) {
    auto script = std::make_shared<Script>();
    script->failures = {timedOut(), timedOut(), std::make_exception_ptr(APIError(503, "last one"))};
    const auto error = failureOf<APIError>(runScript(script, {1, 2}, true));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->body(), "last one");
    EXPECT_EQ(script->attempts, 3);
    EXPECT_EQ(script->notices.size(), 2u);
}

TEST(RetryingTest, NoDelaysMeansOneAttempt) {
    auto script = std::make_shared<Script>();
    script->failures = {timedOut()};
    EXPECT_TRUE(failureOf<TransportError>(runScript(script, {}, true)));
    EXPECT_EQ(script->attempts, 1);
    EXPECT_TRUE(script->notices.empty());
}

TEST(RetryingTest, FailuresNotWorthRetryingAndCancellationsEndAtOnce) {
    auto refused = std::make_shared<Script>();
    refused->failures = {timedOut()};
    EXPECT_TRUE(failureOf<TransportError>(runScript(refused, {1, 2}, false)));
    EXPECT_EQ(refused->attempts, 1);

    // Even with delays left and a test that says yes to everything.
    auto cancelled = std::make_shared<Script>();
    cancelled->failures = {std::make_exception_ptr(tern::CancellationError())};
    EXPECT_TRUE(failureOf<tern::CancellationError>(runScript(cancelled, {1, 2}, true)));
    EXPECT_EQ(cancelled->attempts, 1);
    EXPECT_TRUE(cancelled->waits.empty());
}

TEST(RetryingTest, AFailedWaitEndsWithTheWaitsError) {
    auto script = std::make_shared<Script>();
    script->failures = {timedOut()};
    script->failWaits = true;
    EXPECT_TRUE(failureOf<tern::CancellationError>(runScript(script, {1, 2}, true)));
    EXPECT_EQ(script->attempts, 1);
}

// --- the upload policy's decision -------------------------------------------------------------

struct DecisionCase {
    const char* name;
    std::exception_ptr error;
    bool retried;
};

TEST(UploadRetryPolicyTest, RetriesOnlyPassingConditions) {
    const std::vector<DecisionCase> cases{
        {"429", std::make_exception_ptr(APIError(429, "slow down")), true},
        {"500", std::make_exception_ptr(APIError(500, "")), true},
        {"599", std::make_exception_ptr(APIError(599, "")), true},
        {"card wall", std::make_exception_ptr(APIError(403, "card_required: trial_expired")),
         false},
        {"401", std::make_exception_ptr(APIError(401, "Sign in again to continue.")), false},
        {"404", std::make_exception_ptr(APIError(404, "")), false},
        {"timed out", timedOut(), true},
        {"refused", std::make_exception_ptr(TransportError(tern::URLError::cannotConnectToHost)),
         true},
        {"TLS", std::make_exception_ptr(TransportError(tern::URLError::secureConnectionFailed)),
         true},
        {"cancelled transport", std::make_exception_ptr(TransportError(tern::URLError::cancelled)),
         false},
        {"cancellation", std::make_exception_ptr(tern::CancellationError()), false},
        {"other", std::make_exception_ptr(std::runtime_error("disk on fire")), false},
    };
    for (const DecisionCase& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(UploadRetryPolicy::shouldRetry(error), c.retried) << c.name;
        }
    }
}

// --- the upload policy over the reference backend, on a virtual clock -------------------------

const std::string ingestPath = "/api/v1/context/ingest";

class UploadRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        m_account = accountForCurrentTest();
        m_clock.setAutoAdvance(true);
        m_record.guid = "guid-" + m_account;
        m_record.rowID = 7;
        m_record.participants = {"+15550100123"};
        m_record.sentAt = tern::Date(std::chrono::seconds(1'700'000'000));
    }

    // The same batch every time, as the scan runner sends it.
    QCoro::Task<IngestClient::Ack> upload(double timeout = 5.0, std::stop_token stop = {}) {
        const IngestClient client(APIClient(&m_network, toQString(server().baseURL()),
                                            fixedToken(toQString(server().issueToken(m_account))),
                                            timeout));
        const std::vector<tern::MessageRecord> records{m_record};
        return UploadRetryPolicy::run(
            m_clock, stop, Logger(m_sink, QStringLiteral("collector")),
            [client, records, stop] { return client.ingest(records, 7, stop); });
    }

    static void failNext(int count, int status, std::string body,
                         std::chrono::milliseconds delay = 0ms) {
        DevServer::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        fault.delay = delay;
        server().injectFaults(ingestPath, fault, count);
    }

    std::size_t attempts() const { return server().received(ingestPath).size(); }
    std::vector<Clock::Duration> waits() const { return m_clock.sleepLog(); }
    QStringList logged() const { return m_sink.messages(QStringLiteral("collector")); }

    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    MemoryLogSink m_sink;
    std::string m_account;
    tern::MessageRecord m_record{};
};

TEST_F(UploadRetryTest, TwoTimeOutsThenSuccess) {
    // Answers that come too late for a 0.3-second limit.
    failNext(2, 503, "", 1000ms);
    const IngestClient::Ack ack = await(upload(0.3));
    EXPECT_EQ(ack.accepted, 1);
    EXPECT_EQ(attempts(), 3u);
    EXPECT_EQ(waits(), (std::vector<Clock::Duration>{5s, 15s}));
    EXPECT_EQ(logged(),
              (QStringList{QStringLiteral("batch upload failed (The request timed out.); resending "
                                          "the same batch in 5.0s (retry 1)"),
                           QStringLiteral("batch upload failed (The request timed out.); resending "
                                          "the same batch in 15.0s (retry 2)")}));
    for (const MemoryLogSink::Entry& entry : m_sink.entries()) {
        EXPECT_EQ(entry.level, LogLevel::notice);
    }
    EXPECT_EQ(server().storedRecords(m_account).size(), 1u);
}

TEST_F(UploadRetryTest, AlwaysUnavailableGivesUpAfterFourAttempts) {
    failNext(4, 503, R"({"ok":false,"error":"The backend is busy."})");
    const auto error = failureOf<APIError>(upload());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 503);
    EXPECT_EQ(attempts(), 4u);
    EXPECT_EQ(waits(), (std::vector<Clock::Duration>{5s, 15s, 45s}));
    EXPECT_EQ(m_clock.now(), Clock::Duration(65s));
    ASSERT_EQ(logged().size(), 3);
    EXPECT_EQ(logged().back(), QStringLiteral("batch upload failed (The backend is busy.); "
                                              "resending the same batch in 45.0s (retry 3)"));
}

TEST_F(UploadRetryTest, CardWallIsNotRetried) {
    server().setCardWall(m_account, "tokens_exhausted", std::nullopt);
    const auto error = failureOf<APIError>(upload());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 403);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_TRUE(waits().empty());
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(UploadRetryTest, UnauthorizedIsNotRetried) {
    failNext(1, 401, R"({"ok":false,"error":"Sign in again.","code":"session_expired"})");
    const auto error = failureOf<APIError>(upload());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(UploadRetryTest, StopDuringAWaitEndsWithCancellation) {
    m_clock.setAutoAdvance(false);
    failNext(4, 503, "");
    std::stop_source stop;
    // Stops as soon as the first retry wait has begun.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [this, &stop] {
        if (m_clock.pendingSleeps() > 0) {
            stop.request_stop();
        }
    });
    watcher.start(5ms);

    EXPECT_TRUE(failureOf<tern::CancellationError>(upload(5.0, stop.get_token())));
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(logged().size(), 1);
    EXPECT_EQ(m_clock.now(), Clock::Duration(0));
}

} // namespace
} // namespace vuvo::testing
