#include "core/messages/MessageRecord.h"
#include "devserver/DevServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using vuvo::devserver::DevServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* controlToken = "control-token-for-tests";
constexpr const char* ingestPath = "/api/v1/context/ingest";
constexpr const char* digestPath = "/api/v1/context/handle-digest";
constexpr const char* diagnosticsPath = "/api/v1/context/diagnostics";
constexpr const char* deviceTokenPath = "/api/v1/auth/device/token";
constexpr const char* profilePath = "/api/v1/profile";
constexpr const char* capStatePath = "/api/v1/billing/cap-state";

// RFC 7636, appendix B.
constexpr const char* rfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* rfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

struct Answer {
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    std::string body;
    std::string contentType;
    json envelope; // null when the body is not JSON

    bool ok() const { return error == httplib::Error::Success; }
    const json& data() const { return envelope.at("data"); }
};

json recordJSON(const std::string& guid, std::int64_t rowID, std::optional<std::string> chatGUID,
                std::vector<std::string> participants) {
    const tern::MessageRecord record{
        guid,
        rowID,
        std::move(chatGUID),
        std::move(participants),
        {},
        {},
        std::nullopt,
        true,
        "iMessage",
        tern::Date(std::chrono::sys_seconds(std::chrono::seconds(1709312709))),
        false,
        false,
        0,
        std::nullopt,
        false};
    return json::parse(record.toJSON().dump());
}

json ingestBody(json records, std::int64_t watermark) {
    return {{"source", "imessage"},
            {"client", "mac/0.0.0"},
            {"records", std::move(records)},
            {"watermark", watermark}};
}

class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        DevServer::Options options;
        options.controlToken = controlToken;
        m_server = std::make_unique<DevServer>(std::move(options));
        m_server->start();
        m_token = m_server->issueToken();
    }

    DevServer& server() { return *m_server; }

    std::unique_ptr<httplib::SSLClient> client(const std::string& host = "127.0.0.1") {
        auto client = std::make_unique<httplib::SSLClient>(host, server().port());
        client->set_ca_cert_path(server().caCertificateFile().c_str());
        client->enable_server_certificate_verification(true);
        client->set_connection_timeout(2, 0);
        client->set_read_timeout(5, 0);
        return client;
    }

    static httplib::Headers headers(const std::optional<std::string>& authorization) {
        httplib::Headers result{{"User-Agent", "Vuvo Vuvad-mac/0.0.0"}, {"x-session-policy", "7d"}};
        if (authorization) {
            result.emplace("Authorization", *authorization);
        }
        return result;
    }

    static Answer read(const httplib::Result& result) {
        Answer answer;
        answer.error = result.error();
        if (result) {
            answer.status = result->status;
            answer.body = result->body;
            answer.contentType = result->get_header_value("Content-Type");
            answer.envelope = json::parse(result->body, nullptr, false);
            if (answer.envelope.is_discarded()) {
                answer.envelope = nullptr;
            }
        }
        return answer;
    }

    Answer send(httplib::SSLClient& client, const std::string& method, const std::string& path,
                const std::optional<std::string>& body,
                const std::optional<std::string>& authorization) {
        const httplib::Headers sent = headers(authorization);
        if (method == "GET") {
            return read(client.Get(path.c_str(), sent));
        }
        if (method == "POST") {
            return read(client.Post(path.c_str(), sent, body.value_or(""), "application/json"));
        }
        if (method == "PUT") {
            return read(client.Put(path.c_str(), sent, body.value_or(""), "application/json"));
        }
        return read(client.Delete(path.c_str(), sent));
    }

    Answer get(const std::string& path, const std::string& token) {
        auto c = client();
        return send(*c, "GET", path, std::nullopt, "Bearer " + token);
    }
    Answer get(const std::string& path) { return get(path, m_token); }

    Answer post(const std::string& path, const json& body, const std::string& token) {
        auto c = client();
        return send(*c, "POST", path, body.dump(), "Bearer " + token);
    }
    Answer post(const std::string& path, const json& body) { return post(path, body, m_token); }

    Answer control(const std::string& method, const std::string& path, const json& body = {},
                   const std::string& token = controlToken) {
        auto c = client();
        return send(*c, method, path, body.is_null() ? "{}" : body.dump(), "Bearer " + token);
    }

    static void expectFailure(const Answer& answer, int status,
                              const std::optional<std::string>& code) {
        ASSERT_TRUE(answer.ok()) << httplib::to_string(answer.error);
        EXPECT_EQ(answer.status, status);
        ASSERT_TRUE(answer.envelope.is_object()) << answer.body;
        EXPECT_EQ(answer.envelope.at("ok"), false);
        ASSERT_TRUE(answer.envelope.at("error").is_string());
        const std::string error = answer.envelope.at("error");
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(error.ends_with(".") || error.starts_with("card_required:")) << error;
        if (code) {
            EXPECT_EQ(answer.envelope.value("code", ""), *code);
        } else {
            EXPECT_FALSE(answer.envelope.contains("code"));
        }
        EXPECT_FALSE(answer.envelope.contains("data"));
    }

    static void expectSuccess(const Answer& answer) {
        ASSERT_TRUE(answer.ok()) << httplib::to_string(answer.error);
        EXPECT_EQ(answer.status, 200) << answer.body;
        ASSERT_TRUE(answer.envelope.is_object()) << answer.body;
        EXPECT_EQ(answer.envelope.at("ok"), true);
        EXPECT_TRUE(answer.envelope.at("data").is_object());
        EXPECT_EQ(answer.contentType, "application/json");
    }

    std::unique_ptr<DevServer> m_server;
    std::string m_token;
};

// --- TLS -----------------------------------------------------------------------------------------

class DevServerTLSTest : public DevServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DevServerTLSTest, VerifiesAgainstTheGeneratedCA) {
    auto c = client(GetParam());
    const Answer answer = send(*c, "GET", profilePath, std::nullopt, "Bearer " + m_token);
    expectSuccess(answer);
    EXPECT_EQ(c->get_openssl_verify_result(), X509_V_OK);
}

INSTANTIATE_TEST_SUITE_P(LoopbackNames, DevServerTLSTest,
                         ::testing::Values("127.0.0.1", "localhost"));

TEST_F(DevServerTest, RefusesAClientThatDoesNotTrustTheCA) {
    tern::testing::TemporaryDirectory other;
    DevServer::Options options;
    options.dataDirectory = other.path();
    DevServer stranger(options);
    stranger.start();

    for (const std::optional<std::filesystem::path>& trust :
         {std::optional<std::filesystem::path>(), std::optional(stranger.caCertificateFile())}) {
        httplib::SSLClient c("127.0.0.1", server().port());
        c.enable_server_certificate_verification(true);
        if (trust) {
            c.set_ca_cert_path(trust->c_str());
        }
        const auto result = c.Get(profilePath, headers("Bearer " + m_token));
        EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification);
    }
    EXPECT_TRUE(server().received(profilePath).empty());
}

TEST_F(DevServerTest, GeneratedCertificatesHaveTheirUsesNamesAndModes) {
    const std::filesystem::path directory = server().caCertificateFile().parent_path();
    const auto mode = [](const std::filesystem::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 0777;
    };
    EXPECT_EQ(mode(directory / "ca.pem"), 0644u);
    EXPECT_EQ(mode(directory / "ca-key.pem"), 0600u);
    EXPECT_EQ(mode(directory / "server-key.pem"), 0600u);

    const auto load = [](const std::filesystem::path& path) {
        FILE* file = std::fopen(path.c_str(), "r");
        EXPECT_NE(file, nullptr) << path;
        X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) {
            std::fclose(file);
        }
        return std::unique_ptr<X509, decltype(&X509_free)>(certificate, &X509_free);
    };
    const auto authority = load(directory / "ca.pem");
    const auto leaf = load(directory / "server.pem");
    ASSERT_TRUE(authority && leaf);

    EXPECT_EQ(X509_check_ca(authority.get()), 1);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
    EXPECT_EQ(X509_check_issued(authority.get(), leaf.get()), X509_V_OK);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(leaf.get(), "example.com", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_purpose(leaf.get(), X509_PURPOSE_SSL_SERVER, 0), 1);

    // Valid already (an hour of slack for clocks) and for about a month.
    const std::time_t now = std::time(nullptr);
    std::time_t earlier = now - 30 * 60;
    std::time_t in29Days = now + 29 * 24 * 3600;
    std::time_t in31Days = now + 31 * 24 * 3600;
    for (X509* certificate : {authority.get(), leaf.get()}) {
        EXPECT_LT(X509_cmp_time(X509_get0_notBefore(certificate), &earlier), 0);
        EXPECT_GT(X509_cmp_time(X509_get0_notAfter(certificate), &in29Days), 0);
        EXPECT_LT(X509_cmp_time(X509_get0_notAfter(certificate), &in31Days), 0);
    }
}

TEST(DevServerRestartTest, SameDataDirectoryKeepsTheCAAndTheRecords) {
    tern::testing::TemporaryDirectory data;
    const json batch = ingestBody(
        json::array({recordJSON("guid-restart-1", 1, "chat-restart", {"+15555550101"})}), 1);
    const auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    std::string firstCA;
    for (int run = 0; run < 2; ++run) {
        DevServer::Options options;
        options.dataDirectory = data.path();
        DevServer server(options);
        server.start();
        if (run == 0) {
            firstCA = slurp(server.caCertificateFile());
        } else {
            EXPECT_EQ(slurp(server.caCertificateFile()), firstCA);
        }

        httplib::SSLClient c("127.0.0.1", server.port());
        c.set_ca_cert_path(server.caCertificateFile().c_str());
        c.enable_server_certificate_verification(true);
        const auto result = c.Post(ingestPath, {{"Authorization", "Bearer " + server.issueToken()}},
                                   batch.dump(), "application/json");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(json::parse(result->body).at("data").at("accepted"), run == 0 ? 1 : 0);
        EXPECT_EQ(server.storedRecords().size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::exists(data / "ca.pem"));
}

TEST(DevServerLifecycleTest, TemporaryDataDirectoryGoesAwayWithTheServer) {
    std::filesystem::path directory;
    {
        DevServer server(DevServer::Options{});
        server.start();
        directory = server.dataDirectory();
        EXPECT_TRUE(std::filesystem::exists(directory / "ca.pem"));
        EXPECT_EQ(server.baseURL(), "https://127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(server.hostAndPort(), "127.0.0.1:" + std::to_string(server.port()));
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(DevServerLifecycleTest, APortInUseFailsTheStart) {
    // Both listeners: a second server must not share a port with the first.
    DevServer::Options firstOptions;
    firstOptions.emulatorPort = 0;
    DevServer first(firstOptions);
    first.start();

    DevServer::Options sameAPI;
    sameAPI.port = first.port();
    DevServer second(sameAPI);
    EXPECT_THROW(second.start(), std::exception);

    DevServer::Options sameEmulator;
    sameEmulator.emulatorPort = first.emulatorPort();
    DevServer third(sameEmulator);
    EXPECT_THROW(third.start(), std::exception);
}

TEST(DevServerLifecycleTest, CertificateWithoutKeyIsRefused) {
    DevServer::Options options;
    options.certificateFile = "/nonexistent/server.pem";
    DevServer server(options);
    EXPECT_THROW(server.start(), std::exception);
}

TEST_F(DevServerTest, StopsPromptlyWithIdleKeepAliveConnectionsAndDelayedAnswers) {
    auto idle = client();
    idle->set_keep_alive(true);
    expectSuccess(send(*idle, "GET", profilePath, std::nullopt, "Bearer " + m_token));

    server().injectFaults(capStatePath, DevServer::Fault{.delay = 30s});
    auto waiting = std::async(std::launch::async, [&] { return get(capStatePath); });
    while (server().received(capStatePath).empty()) {
        std::this_thread::sleep_for(1ms);
    }

    const auto started = std::chrono::steady_clock::now();
    server().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    const Answer abandoned = waiting.get();
    EXPECT_FALSE(abandoned.ok() && abandoned.status == 200);
    server().stop();
}

// --- Endpoints and envelope ------------------------------------------------------------------

TEST_F(DevServerTest, ProfileCarriesTheFieldsThatAreSet) {
    Answer answer = get(profilePath);
    expectSuccess(answer);
    EXPECT_EQ(answer.data(), json({{"uid", "uid-default"}}));

    server().setProfile("default", {"uid-fake-1", "fake.user@example.com", "fakeuser"});
    answer = get(profilePath);
    expectSuccess(answer);
    EXPECT_EQ(
        answer.data(),
        json({{"uid", "uid-fake-1"}, {"email", "fake.user@example.com"}, {"handle", "fakeuser"}}));

    server().setProfile("default", {std::nullopt, "fake.user@example.com", std::nullopt});
    EXPECT_EQ(get(profilePath).data(), json({{"email", "fake.user@example.com"}}));
}

TEST_F(DevServerTest, CapStateCarriesOnlyTheFiguresThatAreSet) {
    Answer answer = get(capStatePath);
    expectSuccess(answer);
    EXPECT_EQ(answer.data(), json::object());

    server().setCapState("default", {false, std::nullopt, 0, 1000});
    EXPECT_EQ(get(capStatePath).data(),
              json({{"cardOnFile", false}, {"tokensRemaining", 0}, {"includedTokens", 1000}}));
    server().setCapState("default", {true, true, std::nullopt, std::nullopt});
    EXPECT_EQ(get(capStatePath).data(), json({{"cardOnFile", true}, {"cardRequired", true}}));
}

TEST_F(DevServerTest, HandleDigestAnswersMatchKeysOfTheKnownHandles) {
    Answer answer = post(digestPath, json::object());
    expectSuccess(answer);
    EXPECT_EQ(answer.data(), json({{"hints", json::array()}}));

    server().setKnownHandles(
        "default", {"+1 (555) 555-0100", " Fake.Person@Example.COM ", "12", "555-555-0100"});
    answer = post(digestPath, json::object());
    expectSuccess(answer);
    EXPECT_EQ(answer.data(), json({{"hints", {"5555550100", "fake.person@example.com"}}}));

    // The call carries an empty object, never an empty body.
    auto c = client();
    expectFailure(send(*c, "POST", digestPath, "", "Bearer " + m_token), 400, "invalid_request");
}

TEST_F(DevServerTest, DiagnosticsLinesAreCountedAndKept) {
    const Answer answer =
        post(diagnosticsPath, {{"client", "mac/0.0.0"}, {"lines", {"first line", "second line"}}});
    expectSuccess(answer);
    EXPECT_EQ(answer.data(), json({{"received", 2}}));
    EXPECT_EQ(server().diagnosticLines(), (std::vector<std::string>{"first line", "second line"}));

    expectFailure(post(diagnosticsPath, {{"client", "mac/0.0.0"}, {"lines", {1, 2}}}), 400,
                  "invalid_request");
    expectFailure(post(diagnosticsPath, {{"lines", json::array()}}), 400, "invalid_request");
    EXPECT_EQ(server().diagnosticLines().size(), 2u);
}

TEST_F(DevServerTest, IngestAcknowledgesAndStoresInOrder) {
    server().setKnownHandles("default", {"+15555550100", "fake.friend@example.com"});
    const json records = json::array({
        recordJSON("guid-a", 10, "chat-1", {"+1 555 555 0100", "+15555550199"}),
        recordJSON("guid-b", 11, std::nullopt, {"Fake.Friend@example.com"}),
        recordJSON("guid-c", 12, "chat-2", {"+15555550199"}),
        recordJSON("guid-d", 13, "chat-3", {}),
    });
    const Answer answer = post(ingestPath, ingestBody(records, 13));
    expectSuccess(answer);
    EXPECT_EQ(answer.data(), json({{"acceptedWatermark", 13},
                                   {"accepted", 4},
                                   {"contactsTouched", 2},
                                   {"activitiesWritten", 2},
                                   {"unknownCounterparty", 2},
                                   {"bodiesIgnored", 0}}));

    const std::vector<json> stored = server().storedRecords();
    ASSERT_EQ(stored.size(), 4u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i], records[i]);
    }
    EXPECT_TRUE(server().storedRecords("another-account").empty());
}

TEST_F(DevServerTest, IngestRecognisesRecordsItAlreadyHolds) {
    const json batch = json::array({recordJSON("guid-1", 1, "chat-1", {"+15555550101"}),
                                    recordJSON("guid-2", 2, std::nullopt, {"+15555550102"})});
    EXPECT_EQ(post(ingestPath, ingestBody(batch, 2)).data().at("accepted"), 2);

    const Answer again = post(ingestPath, ingestBody(batch, 2));
    expectSuccess(again);
    EXPECT_EQ(again.data().at("accepted"), 0);
    EXPECT_EQ(again.data().at("acceptedWatermark"), 2);

    // The same message joined to a second conversation is a record of its own; a repeat inside
    // one batch is not.
    const json joined = json::array({recordJSON("guid-1", 1, "chat-2", {"+15555550101"}),
                                     recordJSON("guid-1", 1, "chat-2", {"+15555550101"}),
                                     recordJSON("guid-2", 2, "chat-3", {"+15555550102"})});
    EXPECT_EQ(post(ingestPath, ingestBody(joined, 2)).data().at("accepted"), 2);
    EXPECT_EQ(server().storedRecords().size(), 4u);

    // Accounts do not share records.
    const std::string other = server().issueToken("other-account");
    EXPECT_EQ(post(ingestPath, ingestBody(batch, 2), other).data().at("accepted"), 2);
}

TEST_F(DevServerTest, IngestAcceptsAnEmptyBatch) {
    const Answer answer = post(ingestPath, ingestBody(json::array(), 42));
    expectSuccess(answer);
    EXPECT_EQ(answer.data().at("acceptedWatermark"), 42);
    EXPECT_EQ(answer.data().at("accepted"), 0);
}

struct BadIngest {
    const char* name;
    std::function<void(json&)> spoil;
};

class DevServerBadIngestTest : public DevServerTest,
                               public ::testing::WithParamInterface<BadIngest> {};

TEST_P(DevServerBadIngestTest, IsRefusedWithAReason) {
    json body = ingestBody(json::array({recordJSON("guid-ok", 1, "chat-1", {"+15555550101"})}), 1);
    GetParam().spoil(body);
    expectFailure(post(ingestPath, body), 400, "invalid_request");
    EXPECT_TRUE(server().storedRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DevServerBadIngestTest,
    ::testing::Values(
        BadIngest{"WrongSource", [](json& b) { b["source"] = "sms"; }},
        BadIngest{"NoSource", [](json& b) { b.erase("source"); }},
        BadIngest{"NoClient", [](json& b) { b.erase("client"); }},
        BadIngest{"RecordsNotArray", [](json& b) { b["records"] = json::object(); }},
        BadIngest{"RecordNotObject", [](json& b) { b["records"].push_back("guid-x"); }},
        BadIngest{"RecordWithoutGuid", [](json& b) { b["records"][0].erase("guid"); }},
        BadIngest{"RecordWithBadDate", [](json& b) { b["records"][0]["sentAt"] = "yesterday"; }},
        BadIngest{"WatermarkString", [](json& b) { b["watermark"] = "1"; }},
        BadIngest{"WatermarkFraction", [](json& b) { b["watermark"] = 1.5; }},
        BadIngest{"WatermarkTooLarge", [](json& b) { b["watermark"] = 18446744073709551615u; }},
        BadIngest{"NoWatermark", [](json& b) { b.erase("watermark"); }},
        BadIngest{"NotAnObject", [](json& b) { b = json::array(); }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DevServerTest, IngestRefusesABodyThatIsNotJSON) {
    auto c = client();
    expectFailure(send(*c, "POST", ingestPath, "{\"source\":", "Bearer " + m_token), 400,
                  "invalid_request");
}

TEST_F(DevServerTest, UnknownPathsAndWrongMethodsGetEnvelopes) {
    auto c = client();
    expectFailure(send(*c, "GET", "/api/v1/nothing-here", std::nullopt, "Bearer " + m_token), 404,
                  "not_found");
    expectFailure(send(*c, "GET", "/", std::nullopt, std::nullopt), 404, "not_found");

    const std::vector<std::pair<std::string, std::string>> wrong{
        {"GET", ingestPath},      {"PUT", digestPath},   {"DELETE", diagnosticsPath},
        {"GET", deviceTokenPath}, {"POST", profilePath}, {"POST", capStatePath}};
    for (const auto& [method, path] : wrong) {
        SCOPED_TRACE(method + " " + path);
        const Answer answer = send(*c, method, path, "{}", "Bearer " + m_token);
        expectFailure(answer, 405, "method_not_allowed");
    }
}

// Sends bytes as they stand over a verified TLS connection and reads until the server closes.
std::string rawExchange(const DevServer& server, const std::string& request) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, server.caCertificateFile().c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    BIO* bio = BIO_new_ssl_connect(context);
    BIO_set_conn_hostname(bio, server.hostAndPort().c_str());
    std::string answer;
    if (BIO_do_connect(bio) == 1 && BIO_write(bio, request.data(), int(request.size())) > 0) {
        char buffer[1024];
        for (int n; (n = BIO_read(bio, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, std::size_t(n));
        }
    }
    BIO_free_all(bio);
    SSL_CTX_free(context);
    return answer;
}

TEST_F(DevServerTest, PostWithoutContentLengthStillGetsAnEnvelope) {
    const std::vector<std::pair<std::string, std::string>> cases{{digestPath, "HTTP/1.1 400"},
                                                                 {profilePath, "HTTP/1.1 405"}};
    for (const auto& [path, statusLine] : cases) {
        const std::string answer = rawExchange(
            server(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          m_token + "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(statusLine)) << answer;
        EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << answer;
    }
}

TEST_F(DevServerTest, RequestsAreLoggedWithTheirHeaders) {
    auto c = client();
    httplib::Headers sent = headers("Bearer " + m_token);
    ASSERT_TRUE(c->Get("/api/v1/profile?probe=1", sent));
    ASSERT_TRUE(c->Post(digestPath, sent, "{}", "application/json"));

    const auto profiles = server().received(profilePath);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].method, "GET");
    EXPECT_EQ(profiles[0].query, "probe=1");
    EXPECT_EQ(profiles[0].header("X-Session-Policy"), "7d");
    EXPECT_EQ(profiles[0].header("user-agent"), "Vuvo Vuvad-mac/0.0.0");
    EXPECT_EQ(profiles[0].header("authorization"), "Bearer " + m_token);
    EXPECT_EQ(profiles[0].header("x-missing"), std::nullopt);

    const auto digests = server().received(digestPath);
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0].body, "{}");
    EXPECT_EQ(digests[0].header("content-type"), "application/json");
    EXPECT_EQ(server().received().size(), 2u);

    server().clearReceived();
    EXPECT_TRUE(server().received().empty());
}

// --- Bearer tokens -----------------------------------------------------------------------------

struct Endpoint {
    const char* method;
    const char* path;
    const char* body;
};

const std::vector<Endpoint> authenticatedEndpoints{
    {"POST", ingestPath,
     R"({"source":"imessage","client":"mac/0.0.0","records":[],"watermark":1})"},
    {"POST", digestPath, "{}"},
    {"POST", diagnosticsPath, R"({"client":"mac/0.0.0","lines":[]})"},
    {"GET", profilePath, nullptr},
    {"GET", capStatePath, nullptr},
};

TEST_F(DevServerTest, EndpointsWantAKnownBearerToken) {
    auto c = client();
    const std::vector<std::optional<std::string>> refused{
        std::nullopt, "Bearer ", "Bearer not-a-token", "Basic " + m_token, m_token};
    for (const Endpoint& endpoint : authenticatedEndpoints) {
        for (const auto& authorization : refused) {
            SCOPED_TRACE(std::string(endpoint.path) + " with " + authorization.value_or("none"));
            const std::optional<std::string> body =
                endpoint.body ? std::optional<std::string>(endpoint.body) : std::nullopt;
            const Answer answer = send(*c, endpoint.method, endpoint.path, body, authorization);
            expectFailure(answer, 401, "unauthorized");
            EXPECT_EQ(answer.envelope.value("error", ""), "Sign in again to continue.");
        }
        const Answer accepted =
            send(*c, endpoint.method, endpoint.path,
                 endpoint.body ? std::optional<std::string>(endpoint.body) : std::nullopt,
                 "bearer " + m_token);
        expectSuccess(accepted);
    }
}

TEST_F(DevServerTest, RevokedSessionsGetSessionExpired) {
    const std::string second = server().issueToken();
    const std::string otherAccount = server().issueToken("other-account");
    server().revokeSessions("default");

    auto c = client();
    for (const Endpoint& endpoint : authenticatedEndpoints) {
        for (const std::string& token : {m_token, second}) {
            SCOPED_TRACE(endpoint.path);
            const Answer answer =
                send(*c, endpoint.method, endpoint.path,
                     endpoint.body ? std::optional<std::string>(endpoint.body) : std::nullopt,
                     "Bearer " + token);
            expectFailure(answer, 401, "session_expired");
            EXPECT_EQ(answer.envelope.value("error", ""), "Your session has expired.");
        }
    }
    expectSuccess(get(profilePath, server().issueToken()));
    expectSuccess(get(profilePath, otherAccount));
}

// --- Card wall ---------------------------------------------------------------------------------

class DevServerCardWallTest : public DevServerTest,
                              public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(DevServerCardWallTest, RefusesUploadsAndShowsInTheProfile) {
    const std::optional<std::string> reason = GetParam();
    server().setCardWall("default", reason, 1700000000123);
    const std::string expectedError = reason ? "card_required: " + *reason : "card_required:";

    for (const Answer& refused :
         {post(ingestPath,
               ingestBody(json::array({recordJSON("guid-w", 1, "chat", {"+15555550101"})}), 1)),
          post(digestPath, json::object())}) {
        expectFailure(refused, 403, "card_required");
        EXPECT_EQ(refused.envelope.value("error", ""), expectedError);
    }
    EXPECT_TRUE(server().storedRecords().empty());

    json wall{{"sinceMs", 1700000000123}};
    if (reason) {
        wall["reason"] = *reason;
    }
    EXPECT_EQ(get(profilePath).data(), json({{"uid", "uid-default"}, {"cardWall", wall}}));
    expectSuccess(get(capStatePath));
    expectSuccess(post(diagnosticsPath, {{"client", "mac/0.0.0"}, {"lines", {"walled"}}}));

    // Other accounts are not walled.
    expectSuccess(post(digestPath, json::object(), server().issueToken("other-account")));

    server().clearCardWall("default");
    expectSuccess(post(digestPath, json::object()));
    EXPECT_FALSE(get(profilePath).data().contains("cardWall"));
}

INSTANTIATE_TEST_SUITE_P(Reasons, DevServerCardWallTest,
                         ::testing::Values(std::optional<std::string>("trial_expired"),
                                           std::optional<std::string>("card_lost"),
                                           std::optional<std::string>("tokens_exhausted"),
                                           std::optional<std::string>("something_new"),
                                           std::optional<std::string>()));

TEST_F(DevServerTest, CardWallWithoutStartLeavesItOut) {
    server().setCardWall("default", "card_lost", std::nullopt);
    EXPECT_EQ(get(profilePath).data().at("cardWall"), json({{"reason", "card_lost"}}));
}

// --- Device sign-in and the identity stand-in ---------------------------------------------------

TEST_F(DevServerTest, DeviceCodeExchangesOnceForACustomToken) {
    server().setProfile("fake-account", {"uid-fake-account", std::nullopt, std::nullopt});
    const std::string code = server().registerDeviceCode("fake-account", rfcChallenge);

    auto c = client();
    const json body{{"code", code}, {"codeVerifier", rfcVerifier}};
    const Answer answer = send(*c, "POST", deviceTokenPath, body.dump(), std::nullopt);
    expectSuccess(answer);
    EXPECT_EQ(answer.data().at("uid"), "uid-fake-account");
    const std::string customToken = answer.data().at("customToken");
    EXPECT_FALSE(customToken.empty());
    EXPECT_EQ(server().accountForCustomToken(customToken), "fake-account");
    EXPECT_EQ(server().accountForCustomToken("dev-custom.unknown"), std::nullopt);

    const Answer reused = send(*c, "POST", deviceTokenPath, body.dump(), std::nullopt);
    expectFailure(reused, 400, "invalid_grant");
}

TEST_F(DevServerTest, DeviceCodeRefusesBadExchanges) {
    auto c = client();
    const auto attempt = [&](const json& body) {
        return send(*c, "POST", deviceTokenPath, body.dump(), std::nullopt);
    };

    const std::string code = server().registerDeviceCode("default", rfcChallenge);
    const std::string otherVerifier(43, 'a');
    expectFailure(attempt({{"code", code}, {"codeVerifier", otherVerifier}}), 400, "invalid_grant");
    // The failed attempt used the code up.
    expectFailure(attempt({{"code", code}, {"codeVerifier", rfcVerifier}}), 400, "invalid_grant");

    const std::string tooShort = server().registerDeviceCode("default", rfcChallenge);
    expectFailure(attempt({{"code", tooShort}, {"codeVerifier", "short"}}), 400, "invalid_grant");
    expectFailure(attempt({{"code", "no-such-code"}, {"codeVerifier", rfcVerifier}}), 400,
                  "invalid_grant");
    expectFailure(attempt({{"code", "no-such-code"}}), 400, "invalid_request");
    expectFailure(attempt({{"codeVerifier", rfcVerifier}}), 400, "invalid_request");
}

TEST_F(DevServerTest, IdentityStandInTradesCustomTokensAndRefreshes) {
    const std::string code = server().registerDeviceCode("fake-account", rfcChallenge);
    auto c = client();
    const Answer exchanged =
        send(*c, "POST", deviceTokenPath,
             json({{"code", code}, {"codeVerifier", rfcVerifier}}).dump(), std::nullopt);
    const std::string customToken = exchanged.data().at("customToken");

    const auto signIn = [&](const std::string& key, const json& body) {
        return read(c->Post(("/v1/accounts:signInWithCustomToken?key=" + key).c_str(), body.dump(),
                            "application/json"));
    };
    const auto refresh = [&](const std::string& form) {
        return read(c->Post("/v1/token?key=fake-key", form, "application/x-www-form-urlencoded"));
    };

    Answer signedIn = signIn("fake-key", {{"token", customToken}, {"returnSecureToken", true}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_EQ(signedIn.envelope.at("expiresIn"), "3600");
    const std::string idToken = signedIn.envelope.at("idToken");
    const std::string refreshToken = signedIn.envelope.at("refreshToken");
    expectSuccess(get(profilePath, idToken));
    EXPECT_EQ(get(profilePath, idToken).data().at("uid"), "uid-fake-account");

    const Answer refreshed = refresh("grant_type=refresh_token&refresh_token=" + refreshToken);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(refreshed.envelope.at("refresh_token"), refreshToken);
    EXPECT_EQ(refreshed.envelope.at("expires_in"), "3600");
    expectSuccess(get(profilePath, refreshed.envelope.at("id_token").get<std::string>()));

    const auto providerError = [](const Answer& answer) {
        EXPECT_EQ(answer.status, 400);
        return answer.envelope.is_object() ? answer.envelope["error"].value("message", "") : "";
    };
    EXPECT_EQ(providerError(signIn("fake-key", {{"token", "dev-custom.unknown"}})),
              "INVALID_CUSTOM_TOKEN");
    EXPECT_FALSE(providerError(signIn("", {{"token", customToken}})).empty());
    EXPECT_EQ(providerError(refresh("grant_type=refresh_token&refresh_token=unknown")),
              "INVALID_REFRESH_TOKEN");
    EXPECT_EQ(providerError(refresh("grant_type=refresh_token")), "MISSING_REFRESH_TOKEN");

    server().revokeSessions("fake-account");
    EXPECT_EQ(providerError(refresh("grant_type=refresh_token&refresh_token=" + refreshToken)),
              "TOKEN_EXPIRED");
    expectFailure(get(profilePath, idToken), 401, "session_expired");
}

// --- Fault injection ---------------------------------------------------------------------------

TEST_F(DevServerTest, FaultsAnswerTheNextRequestsThenStop) {
    server().injectFaults(profilePath, DevServer::Fault{.status = 503}, 2);

    for (int i = 0; i < 2; ++i) {
        const Answer faulted = get(profilePath);
        ASSERT_TRUE(faulted.ok());
        EXPECT_EQ(faulted.status, 503);
        EXPECT_EQ(faulted.body, "");
    }
    expectSuccess(get(profilePath));
    // Other paths never saw the fault; every request was still logged.
    expectSuccess(get(capStatePath));
    EXPECT_EQ(server().received(profilePath).size(), 3u);
}

TEST_F(DevServerTest, FaultsQueuedForOnePathComeInOrder) {
    server().injectFaults(digestPath, DevServer::Fault{.status = 500});
    server().injectFaults(digestPath, DevServer::Fault{.status = 429});
    EXPECT_EQ(post(digestPath, json::object()).status, 500);
    EXPECT_EQ(post(digestPath, json::object()).status, 429);
    expectSuccess(post(digestPath, json::object()));

    server().injectFaults(digestPath, DevServer::Fault{.status = 500}, 5);
    server().clearFaults();
    expectSuccess(post(digestPath, json::object()));
}

TEST_F(DevServerTest, AFaultWithAMinimumBodySizeSparesSmallerRequests) {
    server().injectFaults(ingestPath, DevServer::Fault{.status = 413, .minimumBodyBytes = 2000}, 2);
    const json small = ingestBody(json::array(), 1);
    json big = small;
    big["padding"] = std::string(2000, 'x');

    expectSuccess(post(ingestPath, small));
    EXPECT_EQ(post(ingestPath, big).status, 413);
    // Still queued, with one use left.
    expectSuccess(post(ingestPath, small));
    EXPECT_EQ(post(ingestPath, big).status, 413);
    // Both uses taken.
    expectSuccess(post(ingestPath, big));
}

struct CannedFault {
    const char* name;
    DevServer::Fault fault;
};

class DevServerCannedFaultTest : public DevServerTest,
                                 public ::testing::WithParamInterface<CannedFault> {};

TEST_P(DevServerCannedFaultTest, IsAnsweredAsGiven) {
    const DevServer::Fault& fault = GetParam().fault;
    server().injectFaults(ingestPath, fault);
    const Answer answer = post(ingestPath, ingestBody(json::array(), 1));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.status, fault.status);
    EXPECT_EQ(answer.body, fault.body);
    EXPECT_EQ(answer.contentType, fault.contentType);
}

const std::string htmlPage = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
                             "<body><h1>Bad Gateway</h1><p>" +
                             std::string(600, '.') + "</p></body></html>";

INSTANTIATE_TEST_SUITE_P(
    Bodies, DevServerCannedFaultTest,
    ::testing::Values(
        CannedFault{"ServiceUnavailableEmpty", {.status = 503}},
        CannedFault{
            "CardRequired",
            {.status = 403, .body = R"({"ok":false,"error":"card_required: trial_expired"})"}},
        CannedFault{
            "SessionExpired",
            {.status = 401,
             .body =
                 R"({"ok":false,"error":"Your session has expired.","code":"session_expired"})"}},
        CannedFault{"BadGatewayHTML",
                    {.status = 502, .body = htmlPage, .contentType = "text/html"}},
        CannedFault{"SuccessWithoutData", {.status = 200, .body = R"({"ok":true,"data":null})"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DevServerTest, DelayedAnswersOutlastAShortClientTimeOut) {
    server().injectFaults(profilePath, DevServer::Fault{.delay = 40ms});
    const auto started = std::chrono::steady_clock::now();
    const Answer late = get(profilePath);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
    expectSuccess(late);
    EXPECT_EQ(late.data().at("uid"), "uid-default");

    server().injectFaults(profilePath, DevServer::Fault{.delay = 400ms});
    auto impatient = client();
    impatient->set_read_timeout(0, 100000);
    const Answer timedOut = send(*impatient, "GET", profilePath, std::nullopt, "Bearer " + m_token);
    EXPECT_EQ(timedOut.error, httplib::Error::Read);
    expectSuccess(get(profilePath));
}

TEST_F(DevServerTest, ConnectionDroppedMidAnswerIsAClientError) {
    for (const DevServer::Fault& fault : {DevServer::Fault{.closeMidAnswer = true},
                                          DevServer::Fault{.status = 200,
                                          .body = R"({"ok":true,"data":{"uid":"cut-short"}})",
                                          .closeMidAnswer = true}}) {
        server().injectFaults(profilePath, fault);
        const Answer cut = get(profilePath);
        EXPECT_FALSE(cut.ok());
        EXPECT_EQ(cut.error, httplib::Error::Read);
    }
    expectSuccess(get(profilePath));
}

// --- Control interface -------------------------------------------------------------------------

TEST_F(DevServerTest, ControlRefusesAWrongToken) {
    for (const std::string& token : {std::string("wrong"), std::string(controlToken) + "x",
                                     std::string(controlToken).substr(1), std::string()}) {
        expectFailure(control("POST", "/control/tokens", json::object(), token), 401,
                      "unauthorized");
        expectFailure(control("GET", "/control/received", nullptr, token), 401, "unauthorized");
    }
    // An account's bearer token is no control token.
    expectFailure(control("POST", "/control/tokens", json::object(), m_token), 401, "unauthorized");
}

TEST(DevServerControlTest, IsOffWithoutAControlToken) {
    DevServer server(DevServer::Options{});
    server.start();
    httplib::SSLClient c("127.0.0.1", server.port());
    c.set_ca_cert_path(server.caCertificateFile().c_str());
    c.enable_server_certificate_verification(true);
    const auto result =
        c.Post("/control/tokens", {{"Authorization", "Bearer "}}, "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
}

TEST_F(DevServerTest, ControlMirrorsTheLibrary) {
    const Answer issued = control("POST", "/control/tokens", {{"account", "fake-account"}});
    expectSuccess(issued);
    const std::string token = issued.data().at("token");

    expectSuccess(control("POST", "/control/profile",
                          {{"account", "fake-account"}, {"email", "fake.user@example.com"}}));
    expectSuccess(control("POST", "/control/card-wall",
                          {{"account", "fake-account"}, {"reason", "card_lost"}, {"sinceMs", 5}}));
    EXPECT_EQ(get(profilePath, token).data(),
              json({{"email", "fake.user@example.com"},
                    {"cardWall", {{"reason", "card_lost"}, {"sinceMs", 5}}}}));
    EXPECT_EQ(post(digestPath, json::object(), token).status, 403);
    expectSuccess(
        control("POST", "/control/card-wall", {{"account", "fake-account"}, {"walled", false}}));

    expectSuccess(control("POST", "/control/known-handles",
                          {{"account", "fake-account"}, {"handles", {"+1 555 555 0100"}}}));
    EXPECT_EQ(post(digestPath, json::object(), token).data().at("hints"), json({"5555550100"}));

    expectSuccess(
        control("POST", "/control/cap-state",
                {{"account", "fake-account"}, {"cardOnFile", false}, {"cardRequired", true}}));
    EXPECT_EQ(get(capStatePath, token).data(),
              json({{"cardOnFile", false}, {"cardRequired", true}}));

    const Answer code = control("POST", "/control/device-codes",
                                {{"account", "fake-account"}, {"codeChallenge", rfcChallenge}});
    expectSuccess(code);
    auto c = client();
    const Answer exchanged =
        send(*c, "POST", deviceTokenPath,
             json({{"code", code.data().at("code")}, {"codeVerifier", rfcVerifier}}).dump(),
             std::nullopt);
    expectSuccess(exchanged);

    expectSuccess(control("POST", "/control/faults",
                          {{"path", profilePath},
                           {"status", 502},
                           {"body", "<html></html>"},
                           {"contentType", "text/html"},
                           {"count", 2}}));
    EXPECT_EQ(get(profilePath, token).status, 502);
    expectSuccess(control("POST", "/control/faults", {{"clear", true}}));
    expectSuccess(get(profilePath, token));
    expectFailure(control("POST", "/control/faults", {{"path", profilePath}, {"count", 0}}), 400,
                  "invalid_request");
    expectFailure(
        control("POST", "/control/faults", {{"path", profilePath}, {"minimumBodyBytes", -1}}), 400,
        "invalid_request");
    expectSuccess(control("POST", "/control/faults",
                          {{"path", digestPath}, {"status", 413}, {"minimumBodyBytes", 1000}}));
    expectSuccess(post(digestPath, json::object(), token));
    EXPECT_EQ(post(digestPath, {{"padding", std::string(1000, 'x')}}, token).status, 413);

    expectSuccess(post(
        ingestPath, ingestBody(json::array({recordJSON("guid-c", 7, "chat", {"+15555550100"})}), 7),
        token));
    expectSuccess(post(diagnosticsPath, {{"client", "mac/0.0.0"}, {"lines", {"a line"}}}, token));
    const Answer records = control("GET", "/control/records?account=fake-account", nullptr);
    expectSuccess(records);
    ASSERT_EQ(records.data().at("records").size(), 1u);
    EXPECT_EQ(records.data().at("records")[0].at("guid"), "guid-c");
    EXPECT_EQ(
        control("GET", "/control/diagnostics?account=fake-account", nullptr).data().at("lines"),
        json({"a line"}));

    const Answer received =
        control("GET", std::string("/control/received?path=") + ingestPath, nullptr);
    expectSuccess(received);
    ASSERT_EQ(received.data().at("requests").size(), 1u);
    const json& entry = received.data().at("requests")[0];
    EXPECT_EQ(entry.at("method"), "POST");
    EXPECT_EQ(entry.at("headers").at("x-session-policy"), "7d");
    EXPECT_EQ(json::parse(entry.at("body").get<std::string>()).at("watermark"), 7);
    // Control requests themselves are not logged.
    const Answer everything = control("GET", "/control/received", nullptr);
    for (const json& request : everything.data().at("requests")) {
        EXPECT_FALSE(request.at("path").get<std::string>().starts_with("/control/"));
    }
    expectSuccess(control("POST", "/control/clear-received"));
    EXPECT_TRUE(server().received().empty());

    expectSuccess(control("POST", "/control/revoke", {{"account", "fake-account"}}));
    expectFailure(get(profilePath, token), 401, "session_expired");
}

TEST_F(DevServerTest, ControlCountsStoredBatchesAndRecordsSentAgain) {
    const json batch = json::array({recordJSON("guid-1", 1, "chat-1", {"+15555550101"}),
                                    recordJSON("guid-2", 2, "chat-1", {"+15555550101"})});
    const auto counts = [this] {
        const Answer answer = control("GET", "/control/ingest-counts", nullptr);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.data();
    };
    EXPECT_EQ(counts(), json({{"batches", 0}, {"records", 0}, {"alreadyHeld", 0}}));

    expectSuccess(post(ingestPath, ingestBody(batch, 2)));
    // Refused and faulted batches were never stored: they do not count.
    server().injectFaults(ingestPath, DevServer::Fault{.status = 503});
    EXPECT_EQ(post(ingestPath, ingestBody(batch, 2)).status, 503);
    server().setCardWall("default", std::nullopt, std::nullopt);
    EXPECT_EQ(post(ingestPath, ingestBody(batch, 2)).status, 403);
    server().clearCardWall("default");
    const json overlapping = json::array({recordJSON("guid-2", 2, "chat-1", {"+15555550101"}),
                                          recordJSON("guid-3", 3, "chat-1", {"+15555550101"})});
    expectSuccess(post(ingestPath, ingestBody(overlapping, 3)));

    EXPECT_EQ(counts(), json({{"batches", 2}, {"records", 4}, {"alreadyHeld", 1}}));
    EXPECT_EQ(server().ingestCounts().alreadyHeld, 1);
    EXPECT_EQ(server().ingestCounts("another-account").batches, 0);
}

TEST_F(DevServerTest, ControlListsTheRefreshTokensHandedOut) {
    const auto signIn = [this](const std::string& account) {
        auto c = client();
        const Answer exchanged =
            send(*c, "POST", deviceTokenPath,
                 json({{"code", server().registerDeviceCode(account, rfcChallenge)},
                       {"codeVerifier", rfcVerifier}})
                     .dump(),
                 std::nullopt);
        const Answer signedIn = read(c->Post(
            "/v1/accounts:signInWithCustomToken?key=fake-key",
            json({{"token", exchanged.data().at("customToken")}}).dump(), "application/json"));
        return signedIn.envelope.at("refreshToken").get<std::string>();
    };
    const std::string first = signIn("fake-account");
    const std::string other = signIn("other-account");
    const std::string second = signIn("fake-account");

    const Answer listed = control("GET", "/control/refresh-tokens?account=fake-account", nullptr);
    expectSuccess(listed);
    EXPECT_EQ(listed.data().at("refreshTokens"), json({first, second}));
    EXPECT_EQ(server().refreshTokens("other-account"), std::vector<std::string>{other});
    EXPECT_TRUE(server().refreshTokens().empty());
}

// --- The program ---------------------------------------------------------------------------------

TEST(DevServerProgramTest, HelpDescribesEveryOption) {
    FILE* pipe = ::popen(VUVO_DEVSERVER_PROGRAM " --help", "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        text.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    for (const char* option :
         {"--host", "--port", "--data", "--cert", "--key", "--control-token",
          "--control-token-file", "--issue-token", "--quiet", "/control/faults", "SSL_CERT_FILE"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

TEST(DevServerProgramTest, ServesUntilSigterm) {
    tern::testing::TemporaryDirectory data;
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        ::execl(VUVO_DEVSERVER_PROGRAM, VUVO_DEVSERVER_PROGRAM, "--quiet", "--data",
                data.path().c_str(), "--issue-token", "fake-account", nullptr);
        ::_exit(127);
    }
    ::close(output[1]);

    // Reads the start-up lines: address, CA, data, control token, the issued token.
    std::map<std::string, std::string> lines;
    std::string pending;
    char buffer[512];
    while (lines.size() < 5) {
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::size_t split = line.rfind(' ');
            lines[line.substr(0, split)] = line.substr(split + 1);
        }
    }
    ::close(output[0]);

    const std::string url = lines["listening on"];
    ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    EXPECT_EQ(lines["ca:"], (data / "ca.pem").string());
    EXPECT_EQ(lines["data:"], data.path().string());
    EXPECT_FALSE(lines["control token:"].empty());

    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    httplib::SSLClient c("127.0.0.1", port);
    c.set_ca_cert_path(lines["ca:"].c_str());
    c.enable_server_certificate_verification(true);
    const auto profile =
        c.Get(profilePath, {{"Authorization", "Bearer " + lines["token fake-account:"]}});
    ASSERT_TRUE(profile) << httplib::to_string(profile.error());
    EXPECT_EQ(json::parse(profile->body).at("data").at("uid"), "uid-fake-account");
    const auto controlled =
        c.Post("/control/tokens", {{"Authorization", "Bearer " + lines["control token:"]}}, "{}",
               "application/json");
    ASSERT_TRUE(controlled);
    EXPECT_EQ(controlled->status, 200);

    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
