// Feeds arbitrary bytes to the reading of a sign-in callback: the arguments a browser starts a
// copy of the agent with (NUL bytes separate them), the URL that copy hands to the running one
// over the single-instance socket, and the authorization code read from it. None may crash; the
// code or the refusal must be the same on both sides of the hand-off, and the hand-off line must
// stay one line.
#include "VuvoVuvad/auth/AuthError.h"
#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/platform/SingleInstance.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The code, or the message of the refusal; only AuthError may come out.
struct Reading {
    std::optional<QString> code;
    std::string refusal;
    bool siteRefused = false;

    bool operator==(const Reading&) const = default;
};

Reading read(const QUrl& url) {
    Reading reading;
    try {
        reading.code = vuvo::DeviceAuth::authorizationCode(url);
        require(!reading.code->isEmpty());
    } catch (const vuvo::AuthError& error) {
        reading.refusal = error.message();
        reading.siteRefused = error.failure().has_value();
        require(!reading.refusal.empty() || reading.siteRefused);
    } catch (...) {
        std::abort();
    }
    return reading;
}

bool isCallbackScheme(const QUrl& url) {
    return url.scheme().compare(u"vuvovuvad", Qt::CaseInsensitive) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    QStringList arguments{QStringLiteral("vuvovuvad")};
    for (const QByteArray& argument : bytes.split('\0')) {
        arguments.append(QString::fromLocal8Bit(argument));
    }
    if (const std::optional<QUrl> callback = vuvo::SingleInstance::callbackURL(arguments)) {
        require(callback->isValid() && isCallbackScheme(*callback));
        const Reading here = read(*callback);

        // The hand-off: one line, read back by the running copy.
        const QByteArray encoded = callback->toEncoded(QUrl::FullyEncoded);
        require(!encoded.contains('\n') && !encoded.contains('\r'));
        const QUrl received = QUrl::fromEncoded(encoded, QUrl::StrictMode);
        require(received.isValid() && isCallbackScheme(received));
        require(read(received) == here);
    }

    // The running copy's side on its own: whatever line a peer sends.
    const QUrl received = QUrl::fromEncoded(bytes, QUrl::StrictMode);
    if (received.isValid()) {
        (void)read(received);
    }
    return 0;
}
