// vuvo-devserver: the reference backend as a program, for the demo and for poking at the client
// by hand. Everything it can do is also reachable through the /control/ endpoints.

#include "core/support/Error.h"
#include "devserver/Crypto.h"
#include "devserver/DevServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view usage = R"(Usage: vuvo-devserver [OPTIONS]

The reference backend of Vuvo Vuvad: its six /api/v1/ endpoints over HTTPS, the web site's
sign-in page, a stand-in for the identity provider's two REST calls, and a /control/ interface to
script it. Not for production.

Options:
  --host HOST            address to listen on (default 127.0.0.1; the generated certificate
                         covers 127.0.0.1, ::1 and localhost only)
  --port PORT            port to listen on (default 0: any free port, printed at start)
  --data DIR             directory for the SQLite store and the certificate files (default: a
                         fresh temporary directory, printed at start and removed at exit)
  --cert FILE            PEM certificate (chain) to serve instead of a generated one
  --key FILE             PEM private key of --cert
  --control-token TOKEN  bearer token of the /control/ endpoints (default: a random one,
                         printed once at start); visible to every local user on the command
                         line, so scripts use --control-token-file
  --control-token-file FILE
                         read that token from the first line of FILE instead
  --emulator-port PORT   also serve the identity provider stand-in in its emulator layout over
                         plain HTTP on 127.0.0.1:PORT (0: any free port), for
                         FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:PORT
  --id-token-lifetime S  seconds the identity stand-in's ID tokens live (default 3600)
  --issue-token ACCOUNT  print a bearer token for ACCOUNT at start (may be repeated)
  --update-dir DIR       serve the files of DIR under /updates/ (a feed and its packages signed
                         with minisign, see docs/UPDATES.md) instead of the test key's feed
  --quiet                do not log requests to standard error
  --help                 show this text

Without --cert a test CA is kept in DIR/ca.pem (reused while valid) and a fresh server
certificate is signed at each start. Clients trust it through SSL_CERT_FILE=DIR/ca.pem.

Standard output, one line each: "listening on https://HOST:PORT", "emulator on
http://127.0.0.1:PORT" (with --emulator-port), "ca: PATH", "data: DIR", "control token: TOKEN"
(only when generated), "token ACCOUNT: TOKEN" (per --issue-token).
Standard error: one line per request (method, path, status, time); never tokens, handles or
message text. SIGINT or SIGTERM stops the server cleanly.

Backend endpoints (bearer token from the identity stand-in or --issue-token, except device/token):
  POST /api/v1/context/ingest         {"source":"imessage","client","records","watermark"}
  POST /api/v1/context/handle-digest  {}
  POST /api/v1/context/diagnostics    {"client","lines"}
  POST /api/v1/auth/device/token      {"code","codeVerifier"} -> {"customToken","uid"}
  GET  /api/v1/profile                -> {"uid","email","handle","cardWall"?}
  GET  /api/v1/billing/cap-state      -> {"cardOnFile","cardRequired","tokensRemaining",
                                          "includedTokens"} (those set)
Web site:
  GET  /link?challenge=C&client=mac&v=V&state=S
                                302 to vuvovuvad://callback?code=...&state=S (see /control/link)
Identity provider stand-in (any non-empty ?key=), also under /identitytoolkit.googleapis.com and
/securetoken.googleapis.com (the emulator layout; the only paths of --emulator-port):
  POST /v1/accounts:signInWithCustomToken  {"token","returnSecureToken"}
  POST /v1/token                           grant_type=refresh_token&refresh_token=...

Control endpoints (Authorization: Bearer <control token>; "account" defaults to "default"):
  POST /control/tokens          {"account"} -> {"token"}
  POST /control/revoke          {"account"}: its tokens now get 401 session_expired
  POST /control/known-handles   {"account","handles":[...]}
  POST /control/profile         {"account","uid","email","handle"}
  POST /control/card-wall       {"account","reason","sinceMs"} sets the wall;
                                {"account","walled":false} clears it
  POST /control/cap-state       {"account","cardOnFile","cardRequired","tokensRemaining",
                                 "includedTokens"}
  POST /control/device-codes    {"account","codeChallenge"} -> {"code"}
  POST /control/faults          {"path","status","body","contentType","delayMs",
                                 "closeMidAnswer","minimumBodyBytes","count"};
                                 {"clear":true} drops all
  GET  /control/received?path=P the requests received (all without path)
  POST /control/clear-received
  GET  /control/records?account=A
  GET  /control/diagnostics?account=A
  GET  /control/ingest-counts?account=A  {"batches","records","alreadyHeld"}: what ingest stored
  GET  /control/refresh-tokens?account=A the refresh tokens handed out, oldest first
  POST /control/link            {"mode","account","text","echoState"}: how /link answers; mode
                                signIn (default: signs in as account), noAccount, error
                                (error=text), errorAndCode, emptyCode, noQuery, rawQuery (?text as
                                given, no state); echoState false leaves the state out
  POST /control/disabled        {"account","disabled"}: sign-in and refresh say USER_DISABLED
  POST /control/expire-id-tokens {"account"}: its live ID tokens expire now
)";

struct Arguments {
    vuvo::devserver::DevServer::Options options;
    bool generatedControlToken = false;
    std::vector<std::string> tokenAccounts;
    bool quiet = false;
    std::optional<std::string> updateDirectory;
};

[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "vuvo-devserver: " << message << "\nTry --help.\n";
    std::exit(2);
}

// The first line of a small file (a secret kept off the command line); empty when it cannot be
// read.
std::string firstLineOf(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

long number(const std::string& text, long lowest, long highest, std::string_view option) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < lowest || parsed > highest) {
        usageError(std::string(option) + " takes a number from " + std::to_string(lowest) + " to " +
                   std::to_string(highest) + ".");
    }
    return parsed;
}

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(std::string(option) + " needs a value.");
            }
            return argv[++i];
        };
        if (option == "--help" || option == "-h") {
            std::cout << usage;
            std::exit(0);
        } else if (option == "--host") {
            arguments.options.host = value();
        } else if (option == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                usageError("--port takes a number from 0 to 65535.");
            }
            arguments.options.port = std::uint16_t(port);
        } else if (option == "--data") {
            arguments.options.dataDirectory = value();
        } else if (option == "--cert") {
            arguments.options.certificateFile = value();
        } else if (option == "--key") {
            arguments.options.keyFile = value();
        } else if (option == "--control-token") {
            arguments.options.controlToken = value();
            if (arguments.options.controlToken.empty()) {
                usageError("--control-token must not be empty.");
            }
        } else if (option == "--control-token-file") {
            arguments.options.controlToken = firstLineOf(value());
            if (arguments.options.controlToken.empty()) {
                usageError("--control-token-file names an empty or unreadable file.");
            }
        } else if (option == "--emulator-port") {
            arguments.options.emulatorPort = std::uint16_t(number(value(), 0, 65535, option));
        } else if (option == "--id-token-lifetime") {
            arguments.options.idTokenLifetime =
                std::chrono::seconds(number(value(), 1, 365L * 24 * 3600, option));
        } else if (option == "--issue-token") {
            arguments.tokenAccounts.push_back(value());
        } else if (option == "--update-dir") {
            arguments.updateDirectory = value();
        } else if (option == "--quiet") {
            arguments.quiet = true;
        } else {
            usageError("unknown option " + std::string(option) + ".");
        }
    }
    if (arguments.options.certificateFile.has_value() != arguments.options.keyFile.has_value()) {
        usageError("--cert and --key go together.");
    }
    if (arguments.options.controlToken.empty()) {
        arguments.options.controlToken = vuvo::devserver::Crypto::randomToken();
        arguments.generatedControlToken = true;
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    Arguments arguments = parse(argc, argv);

    // The server's threads inherit this mask, so the two signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!arguments.quiet) {
        auto logMutex = std::make_shared<std::mutex>();
        arguments.options.logLine = [logMutex](const std::string& line) {
            std::lock_guard lock(*logMutex);
            std::cerr << line << '\n';
        };
    }

    try {
        vuvo::devserver::DevServer server(arguments.options);
        if (arguments.updateDirectory) {
            server.updates().setDirectory(*arguments.updateDirectory);
        }
        server.start();
        std::cout << "listening on " << server.baseURL() << '\n';
        if (arguments.options.emulatorPort) {
            std::cout << "emulator on http://" << server.emulatorHostAndPort() << '\n';
        }
        std::cout << "ca: " << server.caCertificateFile().string() << '\n'
                  << "data: " << server.dataDirectory().string() << '\n';
        if (arguments.generatedControlToken) {
            std::cout << "control token: " << arguments.options.controlToken << '\n';
        }
        for (const std::string& account : arguments.tokenAccounts) {
            std::cout << "token " << account << ": " << server.issueToken(account) << '\n';
        }
        std::cout << std::flush;

        int received = 0;
        sigwait(&stopSignals, &received);
        std::cerr << "stopping\n";
        server.stop();
    } catch (const std::exception& error) {
        std::cerr << "vuvo-devserver: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
