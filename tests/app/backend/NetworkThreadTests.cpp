#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/NetworkThread.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "core/support/CancellationError.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/HostileServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The uploads' network thread: what an APIClient sent through it gets is what the same client gets
// on the main thread (the answer, the bytes on the wire, every failure), while the thread that
// awaits it is woken once, not for every piece of the body.
namespace vuvo::testing {
namespace {

using devserver::DevServer;
using namespace std::chrono_literals;
using Answer = HostileServer::Answer;

const QString profilePath = QStringLiteral("/api/v1/profile");
const std::string ingestPath = "/api/v1/context/ingest";

// Counts the queued calls delivered to objects of the main thread while it lives.
class QueuedCallCounter : public QObject {
public:
    QueuedCallCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~QueuedCallCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count() const { return m_count; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) {
            ++m_count;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int m_count = 0;
};

class NetworkThreadTest : public ::testing::Test {
public:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        m_token = toQString(server().issueToken(accountForCurrentTest()));
    }

    // Public, for the failure cases' calls.
    APIClient onMainThread(QString baseURL, double timeout = 5.0) {
        return APIClient(&m_network, std::move(baseURL), fixedToken(m_token), timeout);
    }
    APIClient onThread(QString baseURL, double timeout = 5.0) {
        return onMainThread(std::move(baseURL), timeout).onThread(m_thread);
    }
    APIClient backend(double timeout = 5.0) {
        return onThread(toQString(server().baseURL()), timeout);
    }

protected:
    QNetworkAccessManager m_network;
    std::shared_ptr<NetworkThread> m_thread = std::make_shared<NetworkThread>();
    QString m_token;
};

TEST_F(NetworkThreadTest, TheBatchGoesOutByteForByteAndItsAcknowledgementComesBack) {
    const std::vector<tern::MessageRecord> records =
        fakeFullBatch("guid-thread-" + accountForCurrentTest() + "-");
    const std::optional<EncodedJSON> payload =
        IngestClient::encodePayload(records, 500, IngestClient::clientIdentifier().toStdString());
    ASSERT_TRUE(payload);
    const IngestClient ingest(backend());

    const IngestClient::Ack ack = await(ingest.ingest(*payload));

    EXPECT_EQ(ack.accepted, 500);
    EXPECT_EQ(ack.acceptedWatermark, 500);
    const auto received = server().received(ingestPath);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received.front().method, "POST");
    EXPECT_EQ(received.front().body, payload->bytes.toStdString());
    EXPECT_EQ(received.front().header("Authorization"), "Bearer " + m_token.toStdString());
    EXPECT_EQ(received.front().header("User-Agent"), APIClient::userAgent().toStdString());
    EXPECT_EQ(received.front().header("Content-Type"), "application/json");
}

TEST_F(NetworkThreadTest, AGetCarriesNoBody) {
    const nlohmann::json data = await(backend().send(profilePath, QStringLiteral("GET")));
    EXPECT_EQ(data, nlohmann::json({{"uid", "uid-" + accountForCurrentTest()}}));
    const auto received = server().received(profilePath.toStdString());
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received.front().method, "GET");
    EXPECT_TRUE(received.front().body.empty());
}

// Qt hands the body of an asynchronous request to its HTTP thread piece by piece, each piece a
// queued call to the thread that made the request. Made on the network thread, the only call the
// awaiting thread receives is its resumption.
TEST_F(NetworkThreadTest, TheAwaitingThreadIsWokenOnceNotForEveryPieceOfTheBody) {
    const std::optional<EncodedJSON> payload =
        IngestClient::encodePayload(fakeFullBatch("guid-thread-" + accountForCurrentTest() + "-"),
                                    500, IngestClient::clientIdentifier().toStdString());
    ASSERT_TRUE(payload);
    ASSERT_GT(payload->bytes.size(), 200'000);

    const auto queuedCallsFor = [&](const APIClient& client) {
        const IngestClient ingest(client);
        QueuedCallCounter counter;
        await(ingest.ingest(*payload));
        return counter.count();
    };
    const int onMain = queuedCallsFor(onMainThread(toQString(server().baseURL())));
    const int onItsThread = queuedCallsFor(backend());

    RecordProperty("queuedCallsOnTheMainThread", onMain);
    RecordProperty("queuedCallsWithTheNetworkThread", onItsThread);
    EXPECT_GE(onMain, 10) << "the comparison no longer shows what the thread is for";
    EXPECT_LE(onItsThread, 2);
}

// --- Failures: each is the one the same request gets on the main thread ---

struct FailureCase {
    const char* name;
    // Makes the call against its server and returns the task.
    std::function<QCoro::Task<nlohmann::json>(NetworkThreadTest&, HostileServer&)> call;
    // The server's answer for the case (unused by cases against the reference backend).
    Answer answer;
    int expectedCode;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class NetworkThreadFailureTest : public NetworkThreadTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NetworkThreadFailureTest, IsTheSameTransportErrorAsOnTheMainThread) {
    HostileServer hostile(GetParam().answer);
    const auto error = failureOf<TransportError>(GetParam().call(*this, hostile));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), GetParam().expectedCode);
    EXPECT_TRUE(error->description().ends_with(".")) << error->description();
}

void delayNextAnswer(std::chrono::milliseconds delay) {
    DevServer::Fault fault;
    fault.status = 0;
    fault.delay = delay;
    server().injectFaults(profilePath.toStdString(), fault);
}

const std::vector<FailureCase> failureCases{
    {"NothingListening",
     [](NetworkThreadTest& test, HostileServer&) {
         return test.onThread(closedPortURL()).send(profilePath, QStringLiteral("GET"));
     },
     Answer{}, tern::URLError::cannotConnectToHost},
    {"LongerThanTheTimeOut",
     [](NetworkThreadTest& test, HostileServer&) {
         delayNextAnswer(1500ms);
         return test.backend(0.3).send(profilePath, QStringLiteral("GET"));
     },
     Answer{}, tern::URLError::timedOut},
    {"AnswerOverTheLimit",
     [](NetworkThreadTest& test, HostileServer& hostile) {
         return test.onThread(hostile.baseURL()).send(profilePath, QStringLiteral("GET"));
     },
     Answer{.fillerBytes = APIClient::defaultAnswerLimit + 1, .chunked = true},
     tern::URLError::dataLengthExceedsMaximum},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetworkThreadFailureTest, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(NetworkThreadTest, ARedirectElsewhereIsRefusedWithItsOwnSentence) {
    HostileServer elsewhere(Answer{.status = 200});
    HostileServer redirecting(
        Answer{.status = 308, .location = (elsewhere.baseURL() + profilePath).toUtf8()});
    const auto error = failureOf<TransportError>(
        onThread(redirecting.baseURL()).send(profilePath, QStringLiteral("GET")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), TransportError::redirectRefused().description());
    EXPECT_EQ(elsewhere.connections(), 0);
}

// The network thread reads no network state; the awaiting thread consults it afterwards. For that
// the failures that depend on it must be told apart by their code alone.
TEST(TransportErrorNetworkState, EveryCodeThatANetworkDownChangesIsKnownByItsCode) {
    const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    ASSERT_GT(errors.keyCount(), 20);
    for (int i = 0; i < errors.keyCount(); ++i) {
        const auto error = static_cast<QNetworkReply::NetworkError>(errors.value(i));
        const int up = TransportError::urlErrorCode(error, false);
        const int down = TransportError::urlErrorCode(error, true);
        const int consultedLater =
            TransportError::dependsOnNetworkState(up) ? tern::URLError::notConnectedToInternet : up;
        EXPECT_EQ(consultedLater, down) << errors.key(i);
    }
    EXPECT_FALSE(TransportError::dependsOnNetworkState(TransportError::redirectRefused().code()));
    EXPECT_FALSE(TransportError::dependsOnNetworkState(tern::URLError::dataLengthExceedsMaximum));
    EXPECT_FALSE(TransportError::dependsOnNetworkState(tern::URLError::timedOut));
}

} // namespace
} // namespace vuvo::testing
