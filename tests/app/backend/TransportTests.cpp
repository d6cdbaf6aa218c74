#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/NetworkThread.h"
#include "VuvoVuvad/backend/TLSTrust.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "core/account/TransientFailure.h"
#include "core/support/CancellationError.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/StopLater.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using namespace std::chrono_literals;

const QString profilePath = QStringLiteral("/api/v1/profile");

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        m_token = toQString(server().issueToken(accountForCurrentTest()));
    }

    APIClient clientFor(QString baseURL, double timeout = 5.0) {
        return APIClient(&m_network, std::move(baseURL), fixedToken(m_token), timeout);
    }
    APIClient client(double timeout = 5.0) {
        return clientFor(toQString(server().baseURL()), timeout);
    }
    // The same client, its requests sent from a network thread of their own as the uploads are.
    APIClient clientOnUploadsThread() {
        if (!m_uploads) {
            m_uploads = std::make_shared<NetworkThread>();
        }
        return client().onThread(m_uploads);
    }

    static void expectTransportError(QCoro::Task<nlohmann::json> task, int code) {
        const auto error = failureOf<TransportError>(std::move(task));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), code);
        EXPECT_EQ(error->domainCode(), (tern::Error::DomainCode{"NSURLErrorDomain", code}));
        EXPECT_EQ(error->description(), TransportError::sentence(code));
        EXPECT_TRUE(tern::TransientFailure::is(*error));
    }

    static void delayNextAnswer(std::chrono::milliseconds delay) {
        DevServer::Fault fault;
        fault.status = 0;
        fault.delay = delay;
        server().injectFaults(profilePath.toStdString(), fault);
    }

    QNetworkAccessManager m_network;
    std::shared_ptr<NetworkThread> m_uploads;
    QString m_token;
};

TEST_F(TransportTest, NothingListeningCannotConnect) {
    expectTransportError(clientFor(closedPortURL()).send(profilePath, QStringLiteral("GET")),
                         tern::URLError::cannotConnectToHost);
}

TEST_F(TransportTest, ConnectionClosedMidAnswerIsConnectionLost) {
    DevServer::Fault fault;
    fault.status = 200;
    fault.closeMidAnswer = true;
    server().injectFaults(profilePath.toStdString(), fault);
    expectTransportError(client().send(profilePath, QStringLiteral("GET")),
                         tern::URLError::networkConnectionLost);
}

TEST_F(TransportTest, ExchangeLongerThanTheTimeOutTimesOut) {
    delayNextAnswer(1500ms);
    QElapsedTimer elapsed;
    elapsed.start();
    expectTransportError(client(0.3).send(profilePath, QStringLiteral("GET")),
                         tern::URLError::timedOut);
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_LT(elapsed.elapsed(), 1200);
}

TEST_F(TransportTest, CertificateFromAnUntrustedCAFailsTheHandshake) {
    DevServer stranger(DevServer::Options{});
    stranger.start();
    expectTransportError(
        clientFor(toQString(stranger.baseURL())).send(profilePath, QStringLiteral("GET")),
        tern::URLError::secureConnectionFailed);
    EXPECT_TRUE(stranger.received().empty()) << "no request may cross an unverified connection";
}

// A stop request aborts the exchange wherever it comes from, and wherever the request was sent
// from; the result is a cancellation, never a transport error that the retry policy would act on.
struct StopCase {
    const char* name;
    bool fromAnotherThread;
    bool onUploadsThread;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class TransportCancellationTest : public TransportTest,
                                  public ::testing::WithParamInterface<StopCase> {};

TEST_P(TransportCancellationTest, StopDuringTheExchangeCancels) {
    const StopCase& c = GetParam();
    delayNextAnswer(3000ms);
    const APIClient sending = c.onUploadsThread ? clientOnUploadsThread() : client();
    std::stop_source stop;
    const StopLater later(stop, 150ms, c.fromAnotherThread);

    QElapsedTimer elapsed;
    elapsed.start();
    const auto error = failureOf<tern::CancellationError>(
        sending.send(profilePath, QStringLiteral("GET"), std::nullopt, stop.get_token()));
    ASSERT_TRUE(error);
    EXPECT_FALSE(tern::TransientFailure::is(*error));
    EXPECT_LT(elapsed.elapsed(), 2000);
}

TEST_F(TransportTest, StoppedBeforeSendingSendsNothing) {
    for (const bool onUploadsThread : {false, true}) {
        SCOPED_TRACE(onUploadsThread ? "on the uploads thread" : "on the main thread");
        const APIClient sending = onUploadsThread ? clientOnUploadsThread() : client();
        std::stop_source stop;
        stop.request_stop();
        EXPECT_TRUE(failureOf<tern::CancellationError>(
            sending.send(profilePath, QStringLiteral("GET"), std::nullopt, stop.get_token())));
        EXPECT_TRUE(server().received(profilePath.toStdString()).empty());
    }
}

const StopCase stopCases[] = {
    {"FromTheMainThread", false, false},
    {"FromAnotherThread", true, false},
    {"FromTheMainThreadOnTheUploadsThread", false, true},
    {"FromAnotherThreadOnTheUploadsThread", true, true},
};

INSTANTIATE_TEST_SUITE_P(Stop, TransportCancellationTest, ::testing::ValuesIn(stopCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return std::string(param.param.name);
                         });

// What the network layer reports for failures loopback cannot produce, and whether the retry
// policy will treat the result as a passing condition.
struct MappingCase {
    QNetworkReply::NetworkError error;
    bool networkDown;
    int expectedCode;
    bool transient;
};

TEST(TransportErrorTest, MapsNetworkErrorsToURLErrorCodes) {
    using E = QNetworkReply::NetworkError;
    const std::vector<MappingCase> cases{
        {E::HostNotFoundError, false, tern::URLError::cannotFindHost, true},
        {E::HostNotFoundError, true, tern::URLError::notConnectedToInternet, true},
        {E::ConnectionRefusedError, true, tern::URLError::notConnectedToInternet, true},
        {E::TemporaryNetworkFailureError, false, tern::URLError::notConnectedToInternet, true},
        {E::TimeoutError, true, tern::URLError::timedOut, true},
        {E::OperationCanceledError, false, tern::URLError::cancelled, false},
        {E::ProtocolUnknownError, false, tern::URLError::unknown, false},
        {E::TooManyRedirectsError, false, tern::URLError::httpTooManyRedirects, false},
        // A redirect to another origin is refused whatever the network's state.
        {E::InsecureRedirectError, true, tern::URLError::badServerResponse, false},
    };
    for (const MappingCase& c : cases) {
        const TransportError error = TransportError::fromNetworkError(c.error, c.networkDown);
        EXPECT_EQ(error.code(), c.expectedCode) << "Qt error " << int(c.error);
        EXPECT_EQ(tern::TransientFailure::is(error), c.transient) << "Qt error " << int(c.error);
        EXPECT_TRUE(error.description().ends_with(".")) << error.description();
    }
}

// Trust comes from SSL_CERT_FILE and every file of the SSL_CERT_DIR folders, on top of the
// system's CAs; files that hold no certificate add nothing.
TEST_F(TransportTest, TrustsCertificatesFromTheCertificateDirectory) {
    DevServer stranger(DevServer::Options{});
    stranger.start();
    const tern::testing::TemporaryDirectory folder;
    std::filesystem::copy_file(stranger.caCertificateFile(), folder / "stranger.pem");
    std::ofstream(folder / "notes.txt") << "not a certificate\n";

    const auto restore = [] {
        qunsetenv("SSL_CERT_DIR");
        EXPECT_EQ(TLSTrust::installTrustedCertificates(), 1);
    };
    qputenv("SSL_CERT_DIR",
            QFile::encodeName(QString::fromStdString(folder.path().string())) + ":/nonexistent");
    const qsizetype added = TLSTrust::installTrustedCertificates();
    EXPECT_EQ(added, 2) << "the backend's CA from SSL_CERT_FILE and the stranger's from the folder";

    // A fresh manager: a kept connection would carry the trust it was opened with.
    QNetworkAccessManager network;
    const APIClient strangerClient(&network, toQString(stranger.baseURL()),
                                   fixedToken(toQString(stranger.issueToken())), 5.0);
    const auto outcome =
        QCoro::waitFor(captureOutcome(strangerClient.send(profilePath, QStringLiteral("GET"))));
    restore();
    EXPECT_FALSE(outcome.error) << "the stranger's certificate is trusted now";
}

// A certificate folder may hold anything. A link to a FIFO once hung the start-up (an open waits
// for a writer), a link to /dev/zero grew the agent to gigabytes, and a huge file was read whole:
// only regular files of up to 1 MiB count, links to them included.
TEST_F(TransportTest, ReadsOnlySmallRegularFilesFromTheCertificateDirectory) {
    DevServer good(DevServer::Options{});
    DevServer linked(DevServer::Options{});
    DevServer oversized(DevServer::Options{});
    good.start();
    linked.start();
    oversized.start();
    const tern::testing::TemporaryDirectory folder;
    const tern::testing::TemporaryDirectory elsewhere;
    std::filesystem::copy_file(good.caCertificateFile(), folder / "good.pem");
    std::filesystem::copy_file(linked.caCertificateFile(), elsewhere / "linked.pem");
    std::filesystem::create_symlink(elsewhere / "linked.pem", folder / "link-to-a-file.pem");
    std::filesystem::create_symlink("/dev/zero", folder / "zero.pem");
    // The directory listing passes over a FIFO, but not over a link to one.
    const std::filesystem::path fifo = elsewhere / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo.pem").c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, folder / "link-to-a-fifo.pem");
    {
        // A real certificate, then comment lines past the size limit.
        std::filesystem::copy_file(oversized.caCertificateFile(), folder / "oversized.pem");
        std::ofstream padding(folder / "oversized.pem", std::ios::app);
        const std::string line(1023, '#');
        for (int i = 0; i < 1025; ++i) {
            padding << line << '\n';
        }
    }
    ASSERT_GT(std::filesystem::file_size(folder / "oversized.pem"), 1024u * 1024u);

    // Should the FIFO block the start-up, a writer's open and close give its reader an end of
    // file, and the test a failure instead of a hang.
    std::atomic<bool> hung = false;
    std::jthread watchdog([&fifo, &hung](std::stop_token stop) {
        for (int waited = 0; waited < 100 && !stop.stop_requested(); ++waited) {
            std::this_thread::sleep_for(100ms);
        }
        if (!stop.stop_requested()) {
            hung = true;
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
    });

    qputenv("SSL_CERT_DIR", QFile::encodeName(QString::fromStdString(folder.path().string())));
    const qsizetype added = TLSTrust::installTrustedCertificates();
    watchdog.request_stop();
    watchdog.join();
    EXPECT_FALSE(hung) << "the start-up waited on the FIFO";
    EXPECT_EQ(added, 3) << "the backend's CA, the good file's and the linked file's";

    const auto trusts = [](DevServer& server) {
        QNetworkAccessManager network; // a fresh one: a kept connection keeps its old trust
        const APIClient client(&network, toQString(server.baseURL()),
                               fixedToken(toQString(server.issueToken())), 5.0);
        return !QCoro::waitFor(captureOutcome(client.send(profilePath, QStringLiteral("GET"))))
                    .error;
    };
    EXPECT_TRUE(trusts(good));
    EXPECT_TRUE(trusts(linked));
    EXPECT_FALSE(trusts(oversized)) << "a file past the size limit is not read";

    qunsetenv("SSL_CERT_DIR");
    EXPECT_EQ(TLSTrust::installTrustedCertificates(), 1);
}

} // namespace
} // namespace vuvo::testing
