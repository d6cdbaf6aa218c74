#include "tests/app/support/BackendTesting.h"

#include "VuvoVuvad/backend/TLSTrust.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace vuvo::testing {

namespace {

devserver::DevServer* g_server = nullptr;

QCoro::Task<std::optional<QString>> answerToken(std::optional<QString> token) {
    co_return token;
}

QCoro::Task<void> countAfterSuspending(std::shared_ptr<int> calls) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    ++*calls;
}

} // namespace

devserver::DevServer& server() {
    return *g_server;
}

void setServer(devserver::DevServer* server) {
    g_server = server;
}

bool startTrusted(devserver::DevServer& backend) {
    try {
        backend.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The reference backend did not start: %s\n", error.what());
        return false;
    }
    qputenv("SSL_CERT_FILE",
            QFile::encodeName(QString::fromStdString(backend.caCertificateFile().string())));
    qunsetenv("SSL_CERT_DIR");
    if (TLSTrust::installTrustedCertificates() < 1) {
        std::fprintf(stderr, "The reference backend's CA was not added to the trusted ones.\n");
        return false;
    }
    return true;
}

int runAllTestsWithReferenceBackend(devserver::DevServer::Options options) {
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    devserver::DevServer backend(std::move(options));
    if (!startTrusted(backend)) {
        return 1;
    }
    setServer(&backend);
    const int result = RUN_ALL_TESTS();
    setServer(nullptr);
    return result;
}

APIClient::TokenProvider fixedToken(std::optional<QString> token) {
    return [token] { return answerToken(token); };
}

APIClient::SessionExpiredHandler countingHandler(std::shared_ptr<int> calls) {
    return [calls] { return countAfterSuspending(calls); };
}

QString toQString(const std::string& text) {
    return QString::fromStdString(text);
}

QString closedPortURL() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        ADD_FAILURE() << "could not bind a loopback port";
        return {};
    }
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

std::string accountForCurrentTest() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return name;
}

std::vector<tern::MessageRecord> fakeFullBatch(const std::string& guidPrefix) {
    std::vector<tern::MessageRecord> records;
    for (std::int64_t rowID = 1; rowID <= 500; ++rowID) {
        tern::MessageRecord record{};
        record.guid = guidPrefix + std::to_string(rowID);
        record.rowID = rowID;
        record.chatGUID = "chat-test";
        record.participants = {"+15550100" + std::to_string(100 + rowID % 100)};
        record.service = "iMessage";
        record.sentAt = tern::Date(std::chrono::seconds(1'700'000'000 + rowID));
        record.body = "fake text " + std::string(300, 'x');
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace vuvo::testing
