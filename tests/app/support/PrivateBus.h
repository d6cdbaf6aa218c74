#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vuvo::testing {

// A message bus of the test's own: a dbus-daemon started for the test with a minimal session
// configuration (nothing can be started on demand), stopped when the object goes away.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // False when the daemon could not be started; error() says why.
    bool isRunning() const noexcept { return !m_address.isEmpty(); }
    const QString& error() const noexcept { return m_error; }
    const QString& address() const noexcept { return m_address; }

    // A new connection of its own to the bus; closed when the bus goes away.
    QDBusConnection connect();

private:
    QTemporaryDir m_directory;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
    QStringList m_connections;
};

} // namespace vuvo::testing
