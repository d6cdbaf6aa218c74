#include "devserver/DevServer.h"

#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"
#include "core/messages/MessageRecord.h"
#include "core/support/Error.h"
#include "devserver/CertificateAuthority.h"
#include "devserver/ConnectionTracker.h"
#include "devserver/Crypto.h"
#include "devserver/RecordStore.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <httplib.h>
#include <limits>
#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <set>
#include <strings.h>
#include <thread>
#include <variant>

namespace vuvo::devserver {
namespace {

// httplib's default also sets SO_REUSEPORT, with which a second server on a port in use starts
// without complaint and the kernel splits the connections between the two. A port in use must
// fail the start instead.
void exclusiveAddress(socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

using json = nlohmann::json;

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t receivedLimit = 10000;
constexpr const char* callbackURL = "vuvovuvad://callback";
// The audience the provider expects in a custom token.
constexpr const char* customTokenAudience =
    "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit";
constexpr const char* customTokenIssuer = "devserver@vuvovuvad.invalid";

// One answer: status, JSON body (or a body of another type) and any extra headers.
struct Reply {
    int status = 200;
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, sent instead of `body`, with this content type.
    std::string rawContentType;
    std::string rawBody;
};

Reply success(json data) {
    return {200, json{{"ok", true}, {"data", std::move(data)}}, {}};
}

Reply failure(int status, std::string error, std::optional<std::string> code = std::nullopt) {
    json body{{"ok", false}, {"error", std::move(error)}};
    if (code) {
        body["code"] = *code;
    }
    return {status, std::move(body), {}};
}

// The identity provider's error shape, as both of its services answer it.
Reply identityFailure(int status, const std::string& message) {
    const char* grpcStatus = status == 400   ? "INVALID_ARGUMENT"
                             : status == 403 ? "PERMISSION_DENIED"
                             : status == 404 ? "NOT_FOUND"
                                             : "INTERNAL";
    return {
        status,
        json{{"error",
              {{"code", status},
               {"message", message},
               {"errors",
                json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})},
               {"status", grpcStatus}}}},
        {}};
}

// A percent-encoded query value: everything outside the unreserved characters is escaped.
std::string encodeQueryValue(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

Reply redirect(const std::string& location) {
    Reply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", location);
    reply.rawContentType = "text/plain; charset=utf-8";
    reply.rawBody = "Returning to Vuvo Vuvad.\n";
    return reply;
}

Reply page(int status, std::string text) {
    Reply reply;
    reply.status = status;
    reply.rawContentType = "text/plain; charset=utf-8";
    reply.rawBody = std::move(text) + "\n";
    return reply;
}

std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An unsigned JWT (alg "none", empty signature) with the claims the provider wants in a custom
// token; its own emulator takes such tokens.
std::string customTokenFor(const std::string& uid) {
    const std::int64_t now = unixSeconds();
    const json header{{"alg", "none"}, {"typ", "JWT"}};
    const json payload{{"aud", customTokenAudience}, {"iat", now},
                       {"exp", now + 3600},          {"iss", customTokenIssuer},
                       {"sub", customTokenIssuer},   {"uid", uid}};
    return Crypto::base64URL(header.dump()) + "." + Crypto::base64URL(payload.dump()) + ".";
}

// A request body that does not have the shape asked for; answered 400 with its text.
class BadRequest : public tern::Error {
public:
    using Error::Error;
};

json parseObject(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        throw BadRequest("The request body is not valid JSON.");
    }
    if (!parsed.is_object()) {
        throw BadRequest("The request body must be a JSON object.");
    }
    return parsed;
}

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string requiredString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        throw BadRequest(std::string("The field \"") + key + "\" must be a string.");
    }
    return value->get<std::string>();
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw BadRequest(std::string("The field \"") + key + "\" must be a string.");
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    const bool fits =
        value->is_number_integer() &&
        (!value->is_number_unsigned() ||
         value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
        throw BadRequest(std::string("The field \"") + key + "\" must be a 64-bit integer.");
    }
    return value->get<std::int64_t>();
}

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw BadRequest(std::string("The field \"") + key + "\" must be true or false.");
    }
    return value->get<bool>();
}

std::vector<std::string> stringArray(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_array()) {
        throw BadRequest(std::string("The field \"") + key + "\" must be an array of strings.");
    }
    std::vector<std::string> result;
    result.reserve(value->size());
    for (const json& item : *value) {
        if (!item.is_string()) {
            throw BadRequest(std::string("The field \"") + key + "\" must be an array of strings.");
        }
        result.push_back(item.get<std::string>());
    }
    return result;
}

std::optional<std::string> matchKey(const std::string& raw) {
    return tern::HandleNormalizer::matchHint(tern::Handle::classify(raw));
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool wellFormedVerifier(const std::string& verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) {
        return false;
    }
    return std::all_of(verifier.begin(), verifier.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
}

std::string accountFrom(const json& body) {
    return optionalString(body, "account").value_or(DevServer::defaultAccount);
}

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vuvo-devserver-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw tern::FileSystemError("Could not create a temporary data directory.");
    }
    return pattern;
}

} // namespace

std::optional<std::string> DevServer::ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

class DevServer::Impl {
public:
    explicit Impl(Options options)
        : m_options(std::move(options)) {}

    ~Impl() {
        stop();
        m_store.reset(); // closes the database before its directory goes
        if (m_ownsDataDirectory) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dataDirectory, ignored);
        }
    }

    void start();
    void startEmulator(std::uint16_t requested);
    void stop();

    Options m_options;
    UpdateFeedServer m_updates;
    std::filesystem::path m_dataDirectory;
    bool m_ownsDataDirectory = false;
    std::filesystem::path m_caFile;
    std::filesystem::path m_certificateFile;
    std::filesystem::path m_keyFile;
    std::string m_tlsFailure;
    std::unique_ptr<RecordStore> m_store;
    // Declared before the server: the server's SSL objects refer to it until they are freed.
    ConnectionTracker m_connections;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::atomic<bool> m_listenEnded{false};
    std::atomic<std::uint16_t> m_port{0};
    // The plain-HTTP emulator listener, when asked for.
    std::unique_ptr<httplib::Server> m_emulator;
    std::thread m_emulatorThread;
    std::atomic<std::uint16_t> m_emulatorPort{0};

    struct CardWall {
        std::optional<std::string> reason;
        std::optional<std::int64_t> sinceMs;
    };
    struct Account {
        ProfileFields profile;
        std::set<std::string> knownKeys;
        std::optional<CardWall> wall;
        CapState cap;
        bool disabled = false;
        IngestCounts ingested;
    };
    struct Credential {
        std::string account;
        bool revoked = false;
        // ID tokens of the identity stand-in expire; refresh tokens and issueToken() ones do not.
        std::optional<SteadyTime> expiresAt;
    };
    struct DeviceCode {
        std::string account;
        std::string challenge;
        SteadyTime expiresAt;
    };
    struct QueuedFault {
        Fault fault;
        int remaining;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_stopSignal;
    bool m_stopping = false;
    std::map<std::string, Account> m_accounts;
    std::map<std::string, Credential> m_idTokens;
    std::map<std::string, Credential> m_refreshTokens;
    // The refresh tokens in the order they were handed out, with their accounts.
    std::vector<std::pair<std::string, std::string>> m_refreshTokenOrder;
    std::map<std::string, DeviceCode> m_deviceCodes;
    std::map<std::string, std::string> m_customTokens;
    std::map<std::string, std::deque<QueuedFault>> m_faults;
    std::deque<ReceivedRequest> m_received;
    LinkMode m_linkMode;

    // Callers hold m_mutex.
    Account& account(const std::string& name) {
        auto [it, inserted] = m_accounts.try_emplace(name);
        if (inserted) {
            it->second.profile.uid = "uid-" + name;
        }
        return it->second;
    }
    std::string issueTokenLocked(const std::string& name,
                                 std::optional<std::chrono::seconds> lifetime = std::nullopt) {
        account(name);
        std::string token = "dev-id." + Crypto::randomToken();
        Credential credential{name};
        if (lifetime) {
            credential.expiresAt = std::chrono::steady_clock::now() + *lifetime;
        }
        m_idTokens.emplace(token, std::move(credential));
        return token;
    }
    void revokeLocked(const std::string& name) {
        for (auto& [token, credential] : m_idTokens) {
            if (credential.account == name) {
                credential.revoked = true;
            }
        }
        for (auto& [token, credential] : m_refreshTokens) {
            if (credential.account == name) {
                credential.revoked = true;
            }
        }
    }
    void setKnownHandlesLocked(const std::string& name, const std::vector<std::string>& handles) {
        std::set<std::string> keys;
        for (const std::string& handle : handles) {
            if (auto key = matchKey(handle)) {
                keys.insert(std::move(*key));
            }
        }
        account(name).knownKeys = std::move(keys);
    }
    std::string registerDeviceCodeLocked(const std::string& name, const std::string& challenge) {
        account(name);
        std::string code = Crypto::randomToken(24);
        m_deviceCodes.emplace(
            code, DeviceCode{name, challenge,
                             std::chrono::steady_clock::now() + m_options.deviceCodeLifetime});
        return code;
    }
    void expireIdTokensLocked(const std::string& name) {
        const SteadyTime now = std::chrono::steady_clock::now();
        for (auto& [token, credential] : m_idTokens) {
            if (credential.account == name && credential.expiresAt && *credential.expiresAt > now) {
                credential.expiresAt = now;
            }
        }
    }
    void injectFaultsLocked(const std::string& path, Fault fault, int count) {
        if (count > 0) {
            m_faults[path].push_back(QueuedFault{std::move(fault), count});
        }
    }

    // Request handling, on server threads. `plain`: the request came to the plain-HTTP emulator
    // listener, where only the identity routes answer.
    void dispatch(const httplib::Request& request, httplib::Response& response, bool plain = false);
    Reply answer(const httplib::Request& request, bool plain);
    std::optional<Fault> takeFault(const std::string& path, std::size_t bodyBytes);
    void record(const httplib::Request& request);
    void log(const std::string& line) const {
        if (m_options.logLine) {
            m_options.logLine(line);
        }
    }
    static void write(const Reply& reply, httplib::Response& response);
    static void writeFault(const Fault& fault, httplib::Response& response);

    enum class Guard { bearer, none, control };
    using Handler = Reply (Impl::*)(const httplib::Request&, const std::string& account);
    struct Route {
        const char* method;
        Guard guard;
        Handler handler;
        // Also answered by the plain-HTTP emulator listener.
        bool emulator = false;
    };
    static const std::map<std::string, Route, std::less<>>& routes();

    std::variant<std::string, Reply> authenticate(const httplib::Request& request);
    std::optional<Reply> checkControl(const httplib::Request& request) const;
    std::optional<Reply> cardWallRefusal(const std::string& name);

    Reply ingest(const httplib::Request& request, const std::string& account);
    Reply handleDigest(const httplib::Request& request, const std::string& account);
    Reply diagnostics(const httplib::Request& request, const std::string& account);
    Reply deviceToken(const httplib::Request& request, const std::string& account);
    Reply profile(const httplib::Request& request, const std::string& account);
    Reply capState(const httplib::Request& request, const std::string& account);

    Reply identitySignIn(const httplib::Request& request, const std::string& account);
    Reply identityRefresh(const httplib::Request& request, const std::string& account);
    Reply link(const httplib::Request& request, const std::string& account);

    Reply controlTokens(const httplib::Request& request, const std::string& account);
    Reply controlRevoke(const httplib::Request& request, const std::string& account);
    Reply controlKnownHandles(const httplib::Request& request, const std::string& account);
    Reply controlProfile(const httplib::Request& request, const std::string& account);
    Reply controlCardWall(const httplib::Request& request, const std::string& account);
    Reply controlCapState(const httplib::Request& request, const std::string& account);
    Reply controlDeviceCodes(const httplib::Request& request, const std::string& account);
    Reply controlFaults(const httplib::Request& request, const std::string& account);
    Reply controlReceived(const httplib::Request& request, const std::string& account);
    Reply controlClearReceived(const httplib::Request& request, const std::string& account);
    Reply controlRecords(const httplib::Request& request, const std::string& account);
    Reply controlDiagnostics(const httplib::Request& request, const std::string& account);
    Reply controlLink(const httplib::Request& request, const std::string& account);
    Reply controlDisabled(const httplib::Request& request, const std::string& account);
    Reply controlExpireIdTokens(const httplib::Request& request, const std::string& account);
    Reply controlIngestCounts(const httplib::Request& request, const std::string& account);
    Reply controlRefreshTokens(const httplib::Request& request, const std::string& account);

    json profileData(const std::string& name);
    static json capStateData(const CapState& state);
    static json receivedJSON(const ReceivedRequest& request);
};

const std::map<std::string, DevServer::Impl::Route, std::less<>>& DevServer::Impl::routes() {
    static const std::map<std::string, Route, std::less<>> table{
        {"/api/v1/context/ingest", {"POST", Guard::bearer, &Impl::ingest}},
        {"/api/v1/context/handle-digest", {"POST", Guard::bearer, &Impl::handleDigest}},
        {"/api/v1/context/diagnostics", {"POST", Guard::bearer, &Impl::diagnostics}},
        {"/api/v1/auth/device/token", {"POST", Guard::none, &Impl::deviceToken}},
        {"/api/v1/profile", {"GET", Guard::bearer, &Impl::profile}},
        {"/api/v1/billing/cap-state", {"GET", Guard::bearer, &Impl::capState}},
        {"/link", {"GET", Guard::none, &Impl::link}},
        {"/v1/accounts:signInWithCustomToken", {"POST", Guard::none, &Impl::identitySignIn}},
        {"/v1/token", {"POST", Guard::none, &Impl::identityRefresh}},
        {"/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken",
         {"POST", Guard::none, &Impl::identitySignIn, true}},
        {"/securetoken.googleapis.com/v1/token",
         {"POST", Guard::none, &Impl::identityRefresh, true}},
        {"/control/tokens", {"POST", Guard::control, &Impl::controlTokens}},
        {"/control/revoke", {"POST", Guard::control, &Impl::controlRevoke}},
        {"/control/known-handles", {"POST", Guard::control, &Impl::controlKnownHandles}},
        {"/control/profile", {"POST", Guard::control, &Impl::controlProfile}},
        {"/control/card-wall", {"POST", Guard::control, &Impl::controlCardWall}},
        {"/control/cap-state", {"POST", Guard::control, &Impl::controlCapState}},
        {"/control/device-codes", {"POST", Guard::control, &Impl::controlDeviceCodes}},
        {"/control/faults", {"POST", Guard::control, &Impl::controlFaults}},
        {"/control/received", {"GET", Guard::control, &Impl::controlReceived}},
        {"/control/clear-received", {"POST", Guard::control, &Impl::controlClearReceived}},
        {"/control/records", {"GET", Guard::control, &Impl::controlRecords}},
        {"/control/diagnostics", {"GET", Guard::control, &Impl::controlDiagnostics}},
        {"/control/link", {"POST", Guard::control, &Impl::controlLink}},
        {"/control/disabled", {"POST", Guard::control, &Impl::controlDisabled}},
        {"/control/expire-id-tokens", {"POST", Guard::control, &Impl::controlExpireIdTokens}},
        {"/control/ingest-counts", {"GET", Guard::control, &Impl::controlIngestCounts}},
        {"/control/refresh-tokens", {"GET", Guard::control, &Impl::controlRefreshTokens}},
    };
    return table;
}

void DevServer::Impl::start() {
    if (m_server) {
        throw tern::Error("The server has already been started.");
    }
    if (m_options.dataDirectory.empty()) {
        m_dataDirectory = makeTemporaryDirectory();
        m_ownsDataDirectory = true;
    } else {
        m_dataDirectory = m_options.dataDirectory;
        std::error_code error;
        std::filesystem::create_directories(m_dataDirectory, error);
        if (error) {
            throw tern::FileSystemError("Could not create the data directory " +
                                        m_dataDirectory.string() + ": " + error.message() + ".");
        }
    }

    if (m_options.certificateFile.has_value() != m_options.keyFile.has_value()) {
        throw tern::Error("A certificate file needs its key file, and a key file its certificate.");
    }
    if (m_options.certificateFile) {
        m_certificateFile = *m_options.certificateFile;
        m_keyFile = *m_options.keyFile;
        m_caFile = m_certificateFile;
    } else {
        const CertificateAuthority authority = CertificateAuthority::loadOrCreate(m_dataDirectory);
        const auto identity = authority.issueServerIdentity(m_dataDirectory);
        m_certificateFile = identity.certificateFile;
        m_keyFile = identity.keyFile;
        m_caFile = authority.certificateFile();
    }

    m_store = std::make_unique<RecordStore>(m_dataDirectory / "devserver.sqlite");

    m_server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_use_certificate_chain_file(&context, m_certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(&context, m_keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(&context) != 1) {
            char reason[256] = "no reason given";
            if (const unsigned long code = ERR_get_error(); code != 0) {
                ERR_error_string_n(code, reason, sizeof reason);
            }
            ERR_clear_error();
            m_tlsFailure = reason;
            return false;
        }
        m_connections.attach(&context);
        return true;
    });
    if (!m_server->is_valid()) {
        const std::string reason = m_tlsFailure;
        m_server.reset();
        throw tern::Error("Could not load the certificate " + m_certificateFile.string() +
                          " and its key (" + reason + ").");
    }

    // Enough workers for a client's parallel connections plus a few delayed answers.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    m_server->set_keep_alive_max_count(100);
    // Small answers on a kept-alive connection would otherwise wait for the client's delayed ACK.
    m_server->set_tcp_nodelay(true);
    m_server->set_payload_max_length(std::size_t(64) << 20);
    const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                    httplib::Response& response) {
        dispatch(request, response);
    };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Options(".*", handler);
    // The library refuses a POST without Content-Length with a bare 400 before any handler
    // runs; answering it here keeps the envelope (and the request log) for such requests too.
    m_server->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            const bool takesBody =
                request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
            if (takesBody && !request.has_header("Content-Length") &&
                !request.has_header("Transfer-Encoding")) {
                dispatch(request, response);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    m_server->set_socket_options(exclusiveAddress);
    int port = m_options.port;
    if (port == 0) {
        port = m_server->bind_to_any_port(m_options.host);
    } else if (!m_server->bind_to_port(m_options.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        m_server.reset();
        throw tern::Error("Could not listen on " + m_options.host + " port " +
                          std::to_string(m_options.port) + ".");
    }
    m_port = std::uint16_t(port);

    if (m_options.emulatorPort) {
        startEmulator(*m_options.emulatorPort);
    }

    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        m_listenEnded = true;
    });
    // The server can only be stopped once its accept loop runs; until then stop() would miss it.
    while (!m_server->is_running() && !m_listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DevServer::Impl::startEmulator(std::uint16_t requested) {
    // Plain HTTP, so loopback only, whatever host the HTTPS side listens on.
    constexpr const char* emulatorHost = "127.0.0.1";
    m_emulator = std::make_unique<httplib::Server>();
    m_emulator->new_task_queue = [] { return new httplib::ThreadPool(8); };
    m_emulator->set_tcp_nodelay(true);
    m_emulator->set_socket_options(exclusiveAddress);
    // Idle kept-alive connections end soon, so that stop() does not wait on them for long.
    m_emulator->set_keep_alive_timeout(1);
    const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                    httplib::Response& response) {
        dispatch(request, response, true);
    };
    m_emulator->Get(".*", handler);
    m_emulator->Post(".*", handler);
    int port = requested;
    if (port == 0) {
        port = m_emulator->bind_to_any_port(emulatorHost);
    } else if (!m_emulator->bind_to_port(emulatorHost, port)) {
        port = -1;
    }
    if (port <= 0) {
        m_emulator.reset();
        m_server.reset();
        throw tern::Error("Could not listen for the emulator on " + std::string(emulatorHost) +
                          " port " + std::to_string(requested) + ".");
    }
    m_emulatorPort = std::uint16_t(port);
    m_emulatorThread = std::thread([this] { m_emulator->listen_after_bind(); });
    while (!m_emulator->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DevServer::Impl::stop() {
    if (!m_server) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    m_server->stop();
    // Workers sit in idle keep-alive connections until those end; cutting them lets the pool
    // finish now. Repeated, because a connection accepted just before the stop registers late.
    while (!m_listenEnded) {
        m_connections.shutdownAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_thread.join();
    m_server.reset();
    if (m_emulator) {
        m_emulator->stop();
        m_emulatorThread.join();
        m_emulator.reset();
    }
}

void DevServer::Impl::record(const httplib::Request& request) {
    ReceivedRequest entry;
    entry.method = request.method;
    entry.path = request.path;
    if (const auto mark = request.target.find('?'); mark != std::string::npos) {
        entry.query = request.target.substr(mark + 1);
    }
    entry.headers.assign(request.headers.begin(), request.headers.end());
    entry.body = request.body;
    std::lock_guard lock(m_mutex);
    m_received.push_back(std::move(entry));
    if (m_received.size() > receivedLimit) {
        m_received.pop_front();
    }
}

std::optional<DevServer::Fault> DevServer::Impl::takeFault(const std::string& path,
                                                           std::size_t bodyBytes) {
    std::lock_guard lock(m_mutex);
    const auto it = m_faults.find(path);
    if (it == m_faults.end() || it->second.empty() ||
        bodyBytes < it->second.front().fault.minimumBodyBytes) {
        return std::nullopt;
    }
    QueuedFault& front = it->second.front();
    Fault fault = front.fault;
    if (--front.remaining <= 0) {
        it->second.pop_front();
    }
    return fault;
}

void DevServer::Impl::dispatch(const httplib::Request& request, httplib::Response& response,
                               bool plain) {
    const auto started = std::chrono::steady_clock::now();
    const bool control = request.path.starts_with("/control/");
    std::optional<Fault> fault;
    if (!control) {
        record(request);
        fault = takeFault(request.path, request.body.size());
    }

    bool stopped = false;
    if (fault && fault->delay.count() > 0) {
        std::unique_lock lock(m_mutex);
        stopped = m_stopSignal.wait_for(lock, fault->delay, [this] { return m_stopping; });
    }

    if (stopped) {
        write(failure(503, "The server is shutting down.", "unavailable"), response);
    } else if (fault && (fault->status != 0 || fault->closeMidAnswer)) {
        writeFault(*fault, response);
    } else {
        Reply reply;
        try {
            reply = answer(request, plain);
        } catch (const std::exception& error) {
            log("internal failure on " + request.path + ": " + error.what());
            reply = failure(500, "The server could not answer this request.", "internal");
        }
        write(reply, response);
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    log(request.method + " " + request.path + " " + std::to_string(response.status) + " " +
        std::to_string(elapsed.count()) + " ms");
}

void DevServer::Impl::write(const Reply& reply, httplib::Response& response) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
        response.set_header(name, value);
    }
    if (!reply.rawContentType.empty()) {
        response.set_content(reply.rawBody, reply.rawContentType.c_str());
        return;
    }
    response.set_content(reply.body.dump(), "application/json");
}

void DevServer::Impl::writeFault(const Fault& fault, httplib::Response& response) {
    response.status = fault.status != 0 ? fault.status : 200;
    if (!fault.closeMidAnswer) {
        if (fault.body.empty()) {
            if (!fault.contentType.empty()) {
                response.set_header("Content-Type", fault.contentType);
            }
        } else {
            response.set_content(fault.body, fault.contentType.c_str());
        }
        return;
    }
    // Headers promise the whole body; half of it goes out, then the provider gives up, which
    // makes the server drop the connection.
    auto body = std::make_shared<std::string>(
        fault.body.empty() ? R"({"ok":true,"data":{"padding":")" + std::string(256, 'x') + "\"}}"
                           : fault.body);
    const std::size_t part = body->size() / 2;
    response.set_content_provider(
        body->size(), fault.contentType.empty() ? "application/json" : fault.contentType.c_str(),
        [body, part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < part) {
                sink.write(body->data() + offset, part - offset);
            }
            return false;
        });
}

Reply DevServer::Impl::answer(const httplib::Request& request, bool plain) {
    if (!plain && request.path.starts_with("/updates/") &&
        (request.method == "GET" || request.method == "HEAD")) {
        const std::string host = m_options.host.find(':') != std::string::npos
                                     ? "[" + m_options.host + "]"
                                     : m_options.host;
        UpdateFeedServer::Answer update =
            m_updates.answer(request.path, "https://" + host + ":" + std::to_string(m_port));
        Reply reply;
        reply.status = update.status;
        reply.rawContentType = update.contentType;
        reply.rawBody = std::move(update.body);
        if (update.location) {
            reply.headers.emplace_back("Location", *update.location);
        }
        return reply;
    }
    const auto& table = routes();
    const auto it = table.find(request.path);
    if (it == table.end() || (plain && !it->second.emulator)) {
        return failure(404, "There is nothing at this address.", "not_found");
    }
    const Route& route = it->second;
    const bool methodMatches =
        request.method == route.method ||
        (request.method == "HEAD" && std::string_view(route.method) == "GET");
    if (!methodMatches) {
        Reply reply = failure(405, "This address does not take " + request.method + " requests.",
                              "method_not_allowed");
        reply.headers.emplace_back("Allow", route.method);
        return reply;
    }

    std::string name;
    switch (route.guard) {
    case Guard::bearer: {
        auto result = authenticate(request);
        if (auto* refusal = std::get_if<Reply>(&result)) {
            return std::move(*refusal);
        }
        name = std::get<std::string>(std::move(result));
        break;
    }
    case Guard::control:
        if (auto refusal = checkControl(request)) {
            return std::move(*refusal);
        }
        break;
    case Guard::none:
        break;
    }

    try {
        return (this->*route.handler)(request, name);
    } catch (const BadRequest& error) {
        return failure(400, error.description(), "invalid_request");
    }
}

std::variant<std::string, Reply> DevServer::Impl::authenticate(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    const bool hasBearer = header.size() > scheme.size() &&
                           ::strncasecmp(header.data(), scheme.data(), scheme.size()) == 0;
    if (!hasBearer) {
        return failure(401, "Sign in again to continue.", "unauthorized");
    }
    const std::string token = header.substr(scheme.size());
    std::lock_guard lock(m_mutex);
    const auto it = m_idTokens.find(token);
    if (it == m_idTokens.end()) {
        return failure(401, "Sign in again to continue.", "unauthorized");
    }
    if (it->second.revoked) {
        return failure(401, "Your session has expired.", "session_expired");
    }
    if (it->second.expiresAt && *it->second.expiresAt <= std::chrono::steady_clock::now()) {
        return failure(401, "This ID token has expired; refresh it and try again.",
                       "token_expired");
    }
    return it->second.account;
}

std::optional<Reply> DevServer::Impl::checkControl(const httplib::Request& request) const {
    if (m_options.controlToken.empty()) {
        return failure(401, "The control interface is turned off.", "unauthorized");
    }
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    const bool valid = header.starts_with(scheme) &&
                       Crypto::constantTimeEquals(m_options.controlToken,
                                                  std::string_view(header).substr(scheme.size()));
    if (!valid) {
        return failure(401, "The control token is missing or wrong.", "unauthorized");
    }
    return std::nullopt;
}

std::optional<Reply> DevServer::Impl::cardWallRefusal(const std::string& name) {
    std::lock_guard lock(m_mutex);
    const auto& wall = account(name).wall;
    if (!wall) {
        return std::nullopt;
    }
    const std::string error = wall->reason ? "card_required: " + *wall->reason : "card_required:";
    return failure(403, error, "card_required");
}

Reply DevServer::Impl::ingest(const httplib::Request& request, const std::string& name) {
    if (auto refusal = cardWallRefusal(name)) {
        return std::move(*refusal);
    }
    const json body = parseObject(request.body);
    if (optionalString(body, "source") != "imessage") {
        throw BadRequest("The field \"source\" must be \"imessage\".");
    }
    requiredString(body, "client");
    const json* records = member(body, "records");
    if (records == nullptr || !records->is_array()) {
        throw BadRequest("The field \"records\" must be an array of message records.");
    }
    const std::optional<std::int64_t> watermark = optionalInteger(body, "watermark");
    if (!watermark) {
        throw BadRequest("The field \"watermark\" must be a 64-bit integer.");
    }

    std::vector<RecordStore::Record> decoded;
    std::vector<std::set<std::string>> participantKeys;
    decoded.reserve(records->size());
    for (std::size_t index = 0; index < records->size(); ++index) {
        const json& item = (*records)[index];
        try {
            if (!item.is_object()) {
                throw tern::DecodingError("It is not a JSON object.");
            }
            tern::MessageRecord record = tern::MessageRecord::fromJSON(item);
            std::set<std::string> keys;
            for (const std::string& participant : record.participants) {
                if (auto key = matchKey(participant)) {
                    keys.insert(std::move(*key));
                }
            }
            participantKeys.push_back(std::move(keys));
            decoded.push_back(RecordStore::Record{record.guid, record.chatGUID, item});
        } catch (const tern::DecodingError& error) {
            throw BadRequest("Record " + std::to_string(index) +
                             " of the batch is not a valid message record. " + error.description());
        }
    }

    std::set<std::string> known;
    {
        std::lock_guard lock(m_mutex);
        known = account(name).knownKeys;
    }
    const std::vector<bool> stored = m_store->add(name, decoded);

    std::int64_t accepted = 0;
    std::int64_t unknownCounterparty = 0;
    std::int64_t activitiesWritten = 0;
    std::set<std::string> contactsTouched;
    {
        std::lock_guard lock(m_mutex);
        IngestCounts& counts = account(name).ingested;
        ++counts.batches;
        counts.records += std::int64_t(decoded.size());
        counts.alreadyHeld += std::int64_t(std::count(stored.begin(), stored.end(), false));
    }
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        std::vector<std::string> matched;
        std::set_intersection(participantKeys[i].begin(), participantKeys[i].end(), known.begin(),
                              known.end(), std::back_inserter(matched));
        if (matched.empty()) {
            ++unknownCounterparty;
        }
        if (stored[i]) {
            ++accepted;
            if (!matched.empty()) {
                ++activitiesWritten;
                contactsTouched.insert(matched.begin(), matched.end());
            }
        }
    }
    return success({{"acceptedWatermark", *watermark},
                    {"accepted", accepted},
                    {"contactsTouched", std::int64_t(contactsTouched.size())},
                    {"activitiesWritten", activitiesWritten},
                    {"unknownCounterparty", unknownCounterparty},
                    {"bodiesIgnored", 0}});
}

Reply DevServer::Impl::handleDigest(const httplib::Request& request, const std::string& name) {
    if (auto refusal = cardWallRefusal(name)) {
        return std::move(*refusal);
    }
    parseObject(request.body);
    std::lock_guard lock(m_mutex);
    const auto& keys = account(name).knownKeys;
    return success({{"hints", std::vector<std::string>(keys.begin(), keys.end())}});
}

Reply DevServer::Impl::diagnostics(const httplib::Request& request, const std::string& name) {
    const json body = parseObject(request.body);
    const std::string client = requiredString(body, "client");
    const std::vector<std::string> lines = stringArray(body, "lines");
    m_store->addDiagnostics(name, client, lines);
    return success({{"received", std::int64_t(lines.size())}});
}

Reply DevServer::Impl::deviceToken(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    const std::string code = requiredString(body, "code");
    const std::string verifier = requiredString(body, "codeVerifier");

    std::unique_lock lock(m_mutex);
    const auto it = m_deviceCodes.find(code);
    if (it == m_deviceCodes.end()) {
        return failure(400, "This sign-in code is not valid or has already been used.",
                       "invalid_grant");
    }
    // One attempt per code, whatever its outcome, so a code cannot be guessed at.
    const DeviceCode entry = it->second;
    m_deviceCodes.erase(it);
    if (entry.expiresAt <= std::chrono::steady_clock::now()) {
        return failure(400, "This sign-in code has expired; sign in again.", "invalid_grant");
    }
    if (!wellFormedVerifier(verifier) ||
        !Crypto::constantTimeEquals(entry.challenge, Crypto::codeChallenge(verifier))) {
        return failure(400, "The code verifier does not match this sign-in code.", "invalid_grant");
    }
    const std::string uid = account(entry.account).profile.uid.value_or("uid-" + entry.account);
    std::string customToken = customTokenFor(uid);
    m_customTokens.insert_or_assign(customToken, entry.account);
    return success({{"customToken", customToken}, {"uid", uid}});
}

json DevServer::Impl::profileData(const std::string& name) {
    std::lock_guard lock(m_mutex);
    const Account& entry = account(name);
    json data = json::object();
    if (entry.profile.uid) {
        data["uid"] = *entry.profile.uid;
    }
    if (entry.profile.email) {
        data["email"] = *entry.profile.email;
    }
    if (entry.profile.handle) {
        data["handle"] = *entry.profile.handle;
    }
    if (entry.wall) {
        json wall = json::object();
        if (entry.wall->reason) {
            wall["reason"] = *entry.wall->reason;
        }
        if (entry.wall->sinceMs) {
            wall["sinceMs"] = *entry.wall->sinceMs;
        }
        data["cardWall"] = std::move(wall);
    }
    return data;
}

Reply DevServer::Impl::profile(const httplib::Request&, const std::string& name) {
    return success(profileData(name));
}

json DevServer::Impl::capStateData(const CapState& state) {
    json data = json::object();
    if (state.cardOnFile) {
        data["cardOnFile"] = *state.cardOnFile;
    }
    if (state.cardRequired) {
        data["cardRequired"] = *state.cardRequired;
    }
    if (state.tokensRemaining) {
        data["tokensRemaining"] = *state.tokensRemaining;
    }
    if (state.includedTokens) {
        data["includedTokens"] = *state.includedTokens;
    }
    return data;
}

Reply DevServer::Impl::capState(const httplib::Request&, const std::string& name) {
    std::lock_guard lock(m_mutex);
    return success(capStateData(account(name).cap));
}

Reply DevServer::Impl::identitySignIn(const httplib::Request& request, const std::string&) {
    if (request.get_param_value("key").empty()) {
        return identityFailure(400, "API key not valid. Please pass a valid API key.");
    }
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
        return identityFailure(400, "MISSING_CUSTOM_TOKEN");
    }
    std::lock_guard lock(m_mutex);
    const auto it = m_customTokens.find(body["token"].get<std::string>());
    if (it == m_customTokens.end()) {
        return identityFailure(400, "INVALID_CUSTOM_TOKEN");
    }
    const std::string name = it->second;
    if (account(name).disabled) {
        return identityFailure(400, "USER_DISABLED");
    }
    std::string refreshToken = "dev-refresh." + Crypto::randomToken();
    m_refreshTokens.emplace(refreshToken, Credential{name});
    m_refreshTokenOrder.emplace_back(refreshToken, name);
    return {200,
            json{{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
                 {"idToken", issueTokenLocked(name, m_options.idTokenLifetime)},
                 {"refreshToken", refreshToken},
                 {"expiresIn", std::to_string(m_options.idTokenLifetime.count())},
                 {"isNewUser", false}},
            {}};
}

Reply DevServer::Impl::identityRefresh(const httplib::Request& request, const std::string&) {
    if (request.get_param_value("key").empty()) {
        return identityFailure(400, "API key not valid. Please pass a valid API key.");
    }
    httplib::Params form;
    httplib::detail::parse_query_text(request.body, form);
    const auto field = [&](const char* key) {
        const auto it = form.find(key);
        return it == form.end() ? std::string() : it->second;
    };
    if (field("grant_type") != "refresh_token") {
        return identityFailure(400, "INVALID_GRANT_TYPE");
    }
    const std::string refreshToken = field("refresh_token");
    if (refreshToken.empty()) {
        return identityFailure(400, "MISSING_REFRESH_TOKEN");
    }
    std::lock_guard lock(m_mutex);
    const auto it = m_refreshTokens.find(refreshToken);
    if (it == m_refreshTokens.end()) {
        return identityFailure(400, "INVALID_REFRESH_TOKEN");
    }
    if (it->second.revoked) {
        return identityFailure(400, "TOKEN_EXPIRED");
    }
    const std::string name = it->second.account;
    if (account(name).disabled) {
        return identityFailure(400, "USER_DISABLED");
    }
    return {200,
            json{{"id_token", issueTokenLocked(name, m_options.idTokenLifetime)},
                 {"refresh_token", refreshToken},
                 {"expires_in", std::to_string(m_options.idTokenLifetime.count())},
                 {"token_type", "Bearer"},
                 {"user_id", account(name).profile.uid.value_or("")}},
            {}};
}

Reply DevServer::Impl::link(const httplib::Request& request, const std::string&) {
    std::lock_guard lock(m_mutex);
    const LinkMode mode = m_linkMode;
    const std::string base = callbackURL;
    // The agent's state goes back with the answer, so that it can tell this answer from one
    // another program made up.
    const std::string state = request.get_param_value("state");
    const std::string echo =
        mode.echoState && !state.empty() ? "&state=" + encodeQueryValue(state) : std::string();
    switch (mode.kind) {
    case LinkMode::Kind::signIn: {
        const std::string challenge = request.get_param_value("challenge");
        if (challenge.empty()) {
            return page(400, "This sign-in link is missing its challenge.");
        }
        return redirect(base + "?code=" + registerDeviceCodeLocked(mode.account, challenge) + echo);
    }
    case LinkMode::Kind::noAccount:
        return redirect(base + "?error=no_account" + echo);
    case LinkMode::Kind::error:
        return redirect(base + "?error=" + encodeQueryValue(mode.text) + echo);
    case LinkMode::Kind::errorAndCode: {
        const std::string code =
            registerDeviceCodeLocked(mode.account, request.get_param_value("challenge"));
        return redirect(base + "?error=" + encodeQueryValue(mode.text) + "&code=" + code + echo);
    }
    case LinkMode::Kind::emptyCode:
        return redirect(base + "?code=" + echo);
    case LinkMode::Kind::noQuery:
        return redirect(base);
    case LinkMode::Kind::rawQuery:
        return redirect(base + "?" + mode.text);
    }
    return page(500, "This sign-in mode is not known.");
}

Reply DevServer::Impl::controlLink(const httplib::Request& request, const std::string&) {
    static const std::map<std::string, LinkMode::Kind, std::less<>> kinds{
        {"signIn", LinkMode::Kind::signIn},       {"noAccount", LinkMode::Kind::noAccount},
        {"error", LinkMode::Kind::error},         {"errorAndCode", LinkMode::Kind::errorAndCode},
        {"emptyCode", LinkMode::Kind::emptyCode}, {"noQuery", LinkMode::Kind::noQuery},
        {"rawQuery", LinkMode::Kind::rawQuery},
    };
    const json body = parseObject(request.body);
    const auto kind = kinds.find(optionalString(body, "mode").value_or("signIn"));
    if (kind == kinds.end()) {
        throw BadRequest("The field \"mode\" must be one of signIn, noAccount, error, "
                         "errorAndCode, emptyCode, noQuery or rawQuery.");
    }
    LinkMode mode{kind->second, accountFrom(body), optionalString(body, "text").value_or(""),
                  optionalBool(body, "echoState").value_or(true)};
    std::lock_guard lock(m_mutex);
    m_linkMode = std::move(mode);
    return success(json::object());
}

Reply DevServer::Impl::controlDisabled(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    const bool disabled = optionalBool(body, "disabled").value_or(true);
    std::lock_guard lock(m_mutex);
    account(accountFrom(body)).disabled = disabled;
    return success(json::object());
}

Reply DevServer::Impl::controlExpireIdTokens(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    std::lock_guard lock(m_mutex);
    expireIdTokensLocked(accountFrom(body));
    return success(json::object());
}

Reply DevServer::Impl::controlTokens(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    std::lock_guard lock(m_mutex);
    return success({{"token", issueTokenLocked(accountFrom(body))}});
}

Reply DevServer::Impl::controlRevoke(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    std::lock_guard lock(m_mutex);
    revokeLocked(accountFrom(body));
    return success(json::object());
}

Reply DevServer::Impl::controlKnownHandles(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    const std::vector<std::string> handles = stringArray(body, "handles");
    std::lock_guard lock(m_mutex);
    setKnownHandlesLocked(accountFrom(body), handles);
    return success({{"count", std::int64_t(account(accountFrom(body)).knownKeys.size())}});
}

Reply DevServer::Impl::controlProfile(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    ProfileFields fields{optionalString(body, "uid"), optionalString(body, "email"),
                         optionalString(body, "handle")};
    std::lock_guard lock(m_mutex);
    account(accountFrom(body)).profile = std::move(fields);
    return success(json::object());
}

Reply DevServer::Impl::controlCardWall(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    const bool walled = optionalBool(body, "walled").value_or(true);
    CardWall wall{optionalString(body, "reason"), optionalInteger(body, "sinceMs")};
    std::lock_guard lock(m_mutex);
    account(accountFrom(body)).wall = walled ? std::optional(std::move(wall)) : std::nullopt;
    return success(json::object());
}

Reply DevServer::Impl::controlCapState(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    CapState state{optionalBool(body, "cardOnFile"), optionalBool(body, "cardRequired"),
                   optionalInteger(body, "tokensRemaining"),
                   optionalInteger(body, "includedTokens")};
    std::lock_guard lock(m_mutex);
    account(accountFrom(body)).cap = state;
    return success(json::object());
}

Reply DevServer::Impl::controlDeviceCodes(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    const std::string challenge = requiredString(body, "codeChallenge");
    std::lock_guard lock(m_mutex);
    return success({{"code", registerDeviceCodeLocked(accountFrom(body), challenge)}});
}

Reply DevServer::Impl::controlFaults(const httplib::Request& request, const std::string&) {
    const json body = parseObject(request.body);
    if (optionalBool(body, "clear").value_or(false)) {
        std::lock_guard lock(m_mutex);
        m_faults.clear();
        return success(json::object());
    }
    const std::string path = requiredString(body, "path");
    Fault fault;
    fault.status = int(optionalInteger(body, "status").value_or(0));
    fault.body = optionalString(body, "body").value_or("");
    fault.contentType = optionalString(body, "contentType").value_or("application/json");
    fault.delay = std::chrono::milliseconds(optionalInteger(body, "delayMs").value_or(0));
    fault.closeMidAnswer = optionalBool(body, "closeMidAnswer").value_or(false);
    const std::int64_t minimumBodyBytes = optionalInteger(body, "minimumBodyBytes").value_or(0);
    const std::int64_t count = optionalInteger(body, "count").value_or(1);
    if (fault.status < 0 || fault.status > 999 || fault.delay.count() < 0 || count < 1 ||
        count > 1000000 || minimumBodyBytes < 0) {
        throw BadRequest("The fault needs a status from 0 to 999, a delay of at least 0, a "
                         "minimum body size of at least 0 and a count of at least 1.");
    }
    fault.minimumBodyBytes = std::size_t(minimumBodyBytes);
    std::lock_guard lock(m_mutex);
    injectFaultsLocked(path, std::move(fault), int(count));
    return success(json::object());
}

json DevServer::Impl::receivedJSON(const ReceivedRequest& request) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        auto& slot = headers[key];
        slot = slot.is_null() ? json(value) : json(slot.get<std::string>() + ", " + value);
    }
    return {{"method", request.method},
            {"path", request.path},
            {"query", request.query},
            {"headers", std::move(headers)},
            {"body", request.body}};
}

Reply DevServer::Impl::controlReceived(const httplib::Request& request, const std::string&) {
    const bool filtered = request.has_param("path");
    const std::string path = request.get_param_value("path");
    json list = json::array();
    std::lock_guard lock(m_mutex);
    for (const ReceivedRequest& entry : m_received) {
        if (!filtered || entry.path == path) {
            list.push_back(receivedJSON(entry));
        }
    }
    return success({{"requests", std::move(list)}});
}

Reply DevServer::Impl::controlClearReceived(const httplib::Request&, const std::string&) {
    std::lock_guard lock(m_mutex);
    m_received.clear();
    return success(json::object());
}

Reply DevServer::Impl::controlRecords(const httplib::Request& request, const std::string&) {
    const std::string name =
        request.has_param("account") ? request.get_param_value("account") : defaultAccount;
    return success({{"records", m_store->records(name)}});
}

Reply DevServer::Impl::controlDiagnostics(const httplib::Request& request, const std::string&) {
    const std::string name =
        request.has_param("account") ? request.get_param_value("account") : defaultAccount;
    return success({{"lines", m_store->diagnosticLines(name)}});
}

Reply DevServer::Impl::controlIngestCounts(const httplib::Request& request, const std::string&) {
    const std::string name =
        request.has_param("account") ? request.get_param_value("account") : defaultAccount;
    std::lock_guard lock(m_mutex);
    const IngestCounts& counts = account(name).ingested;
    return success({{"batches", counts.batches},
                    {"records", counts.records},
                    {"alreadyHeld", counts.alreadyHeld}});
}

Reply DevServer::Impl::controlRefreshTokens(const httplib::Request& request, const std::string&) {
    const std::string name =
        request.has_param("account") ? request.get_param_value("account") : defaultAccount;
    std::vector<std::string> tokens;
    std::lock_guard lock(m_mutex);
    for (const auto& [token, owner] : m_refreshTokenOrder) {
        if (owner == name) {
            tokens.push_back(token);
        }
    }
    return success({{"refreshTokens", std::move(tokens)}});
}

// The public face: each call takes the lock and forwards.

DevServer::DevServer(Options options)
    : m_impl(std::make_unique<Impl>(std::move(options))) {}

DevServer::~DevServer() = default;

void DevServer::start() {
    m_impl->start();
}

void DevServer::stop() {
    m_impl->stop();
}

std::uint16_t DevServer::port() const {
    return m_impl->m_port;
}

std::string DevServer::hostAndPort() const {
    const std::string& host = m_impl->m_options.host;
    const bool bracket = host.find(':') != std::string::npos;
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port());
}

UpdateFeedServer& DevServer::updates() {
    return m_impl->m_updates;
}

std::string DevServer::updateFeedURL() const {
    return baseURL() + UpdateFeedServer::feedPath();
}

std::string DevServer::baseURL() const {
    return "https://" + hostAndPort();
}

std::uint16_t DevServer::emulatorPort() const {
    return m_impl->m_emulatorPort;
}

std::string DevServer::emulatorHostAndPort() const {
    return "127.0.0.1:" + std::to_string(emulatorPort());
}

const std::filesystem::path& DevServer::dataDirectory() const {
    return m_impl->m_dataDirectory;
}

std::filesystem::path DevServer::caCertificateFile() const {
    return m_impl->m_caFile;
}

std::string DevServer::issueToken(const std::string& account) {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->issueTokenLocked(account);
}

void DevServer::revokeSessions(const std::string& account) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->revokeLocked(account);
}

void DevServer::setKnownHandles(const std::string& account, std::vector<std::string> handles) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->setKnownHandlesLocked(account, handles);
}

void DevServer::setProfile(const std::string& account, ProfileFields profile) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->account(account).profile = std::move(profile);
}

void DevServer::setCardWall(const std::string& account, std::optional<std::string> reason,
                            std::optional<std::int64_t> sinceMs) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->account(account).wall = Impl::CardWall{std::move(reason), sinceMs};
}

void DevServer::clearCardWall(const std::string& account) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->account(account).wall.reset();
}

void DevServer::setCapState(const std::string& account, CapState state) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->account(account).cap = state;
}

std::string DevServer::registerDeviceCode(const std::string& account,
                                          const std::string& codeChallenge) {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->registerDeviceCodeLocked(account, codeChallenge);
}

std::optional<std::string> DevServer::accountForCustomToken(const std::string& customToken) const {
    std::lock_guard lock(m_impl->m_mutex);
    const auto it = m_impl->m_customTokens.find(customToken);
    return it == m_impl->m_customTokens.end() ? std::nullopt : std::optional(it->second);
}

void DevServer::setLinkMode(LinkMode mode) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_linkMode = std::move(mode);
}

DevServer::LinkMode DevServer::linkMode() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_linkMode;
}

void DevServer::setAccountDisabled(const std::string& account, bool disabled) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->account(account).disabled = disabled;
}

void DevServer::expireIdTokens(const std::string& account) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->expireIdTokensLocked(account);
}

void DevServer::injectFaults(const std::string& path, Fault fault, int count) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->injectFaultsLocked(path, std::move(fault), count);
}

void DevServer::clearFaults() {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_faults.clear();
}

std::vector<DevServer::ReceivedRequest> DevServer::received(const std::string& path) const {
    std::lock_guard lock(m_impl->m_mutex);
    std::vector<ReceivedRequest> result;
    std::copy_if(m_impl->m_received.begin(), m_impl->m_received.end(), std::back_inserter(result),
                 [&](const ReceivedRequest& entry) { return entry.path == path; });
    return result;
}

std::vector<DevServer::ReceivedRequest> DevServer::received() const {
    std::lock_guard lock(m_impl->m_mutex);
    return {m_impl->m_received.begin(), m_impl->m_received.end()};
}

void DevServer::clearReceived() {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_received.clear();
}

std::vector<nlohmann::json> DevServer::storedRecords(const std::string& account) const {
    if (!m_impl->m_store) {
        return {};
    }
    return m_impl->m_store->records(account);
}

std::vector<std::string> DevServer::diagnosticLines(const std::string& account) const {
    if (!m_impl->m_store) {
        return {};
    }
    return m_impl->m_store->diagnosticLines(account);
}

DevServer::IngestCounts DevServer::ingestCounts(const std::string& account) const {
    std::lock_guard lock(m_impl->m_mutex);
    const auto it = m_impl->m_accounts.find(account);
    return it == m_impl->m_accounts.end() ? IngestCounts{} : it->second.ingested;
}

std::vector<std::string> DevServer::refreshTokens(const std::string& account) const {
    std::lock_guard lock(m_impl->m_mutex);
    std::vector<std::string> tokens;
    for (const auto& [token, owner] : m_impl->m_refreshTokenOrder) {
        if (owner == account) {
            tokens.push_back(token);
        }
    }
    return tokens;
}

} // namespace vuvo::devserver
