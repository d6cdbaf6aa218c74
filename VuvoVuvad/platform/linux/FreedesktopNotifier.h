#pragma once

#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/Notifier.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

namespace vuvo {

// Desktop notifications through the notification service of the session bus
// (org.freedesktop.Notifications): the application's name and icon, the summary and the body,
// shown for as long as the desktop's own rule says. A later notification replaces the one before
// it, so that the person never finds a pile of stale ones.
//
// The call is asynchronous and nothing waits for it. Without a session bus, or with no
// notification service on it, nothing is shown and the log says so once. Lives on the thread that
// creates it.
class FreedesktopNotifier final : public QObject, public Notifier {
    Q_OBJECT

public:
    // On the session bus.
    explicit FreedesktopNotifier(LogSink& log, QObject* parent = nullptr);
    // On the bus connection opened under `connectionName` instead (tests open one to a private
    // bus); a name without an open connection means no bus.
    FreedesktopNotifier(const QString& connectionName, LogSink& log, QObject* parent = nullptr);
    ~FreedesktopNotifier() override;

    void show(const QString& summary, const QString& body) override;

Q_SIGNALS:
    // The service has answered a notification (or it could not be sent); `shown` says which.
    void answered(bool shown);

private:
    // The bus connection, kept here so that the header names no D-Bus type.
    struct Bus;

    void fail(const QString& why);

    std::unique_ptr<Bus> m_bus;
    Logger m_log;
    // The service's number of the last notification shown; 0 before any.
    std::uint32_t m_lastID = 0;
    bool m_failureLogged = false;
};

} // namespace vuvo
