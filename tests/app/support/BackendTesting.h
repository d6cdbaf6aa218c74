#pragma once

#include "VuvoVuvad/backend/APIClient.h"
#include "core/messages/MessageRecord.h"
#include "devserver/DevServer.h"
#include "tests/app/support/TaskOutcome.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace vuvo::testing {

// The reference backend of this test run; its CA is in the default TLS configuration.
devserver::DevServer& server();
void setServer(devserver::DevServer* server);

// Starts the reference backend and trusts its CA the way the application trusts a test backend
// (SSL_CERT_FILE and the same start-up call). Returns false, with the reason on standard error,
// when it could not be started or trusted.
bool startTrusted(devserver::DevServer& backend);

// A test main's last step: starts the reference backend in this process (startTrusted()), makes it
// server() and runs every test. Returns their result, or 1 with the reason on standard error when
// the backend could not be started or trusted. Only lists the tests when asked to.
int runAllTestsWithReferenceBackend(devserver::DevServer::Options options = {});

// Runs the task to its end on a nested loop (QCoro::waitFor would never return from a task that
// throws) and returns its value or rethrows its exception.
template <typename T>
T await(QCoro::Task<T> task) {
    TaskOutcome<T> outcome = awaitOutcome(std::move(task));
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

// The exception of type Error the task failed with; a test failure (and nothing) when it
// succeeded or failed otherwise.
template <typename Error, typename T>
std::optional<Error> failureOf(QCoro::Task<T> task) {
    const TaskOutcome<T> outcome = awaitOutcome(std::move(task));
    if (!outcome.error) {
        ADD_FAILURE() << "the call succeeded; expected " << typeid(Error).name();
        return std::nullopt;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected " << typeid(Error).name() << ", got " << typeid(error).name()
                      << ": " << error.what();
    }
    return std::nullopt;
}

// A token provider that always answers `token` (nothing: no Authorization header).
APIClient::TokenProvider fixedToken(std::optional<QString> token);

// An expiry handler that suspends once (so the client must really await it) and then counts the
// call.
APIClient::SessionExpiredHandler countingHandler(std::shared_ptr<int> calls);

QString toQString(const std::string& text);

// A base URL on loopback where nothing listens.
QString closedPortURL();

// An account name of its own for the running test, so that stored records do not mix.
std::string accountForCurrentTest();

// A full batch as the uploads carry it: 500 records with some 300 bytes of text each, about
// 220 KB of JSON. Every guid begins with `guidPrefix`.
std::vector<tern::MessageRecord> fakeFullBatch(const std::string& guidPrefix);

} // namespace vuvo::testing
