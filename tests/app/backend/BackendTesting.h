#pragma once

#include "VuvoVuvad/backend/APIClient.h"
#include "devserver/DevServer.h"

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

namespace vuvo::testing {

// The reference backend of this test run; its CA is in the default TLS configuration.
devserver::DevServer& server();
void setServer(devserver::DevServer* server);

// What a task ended with: its value or its exception.
template <typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value.emplace(true);
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Runs the task to its end on a nested loop (QCoro::waitFor would never return from a task that
// throws) and returns its value or rethrows its exception.
template <typename T>
T await(QCoro::Task<T> task) {
    Outcome<T> outcome = QCoro::waitFor(capture(std::move(task)));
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
    const Outcome<T> outcome = QCoro::waitFor(capture(std::move(task)));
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

} // namespace vuvo::testing
