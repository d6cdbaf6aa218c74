#include "tests/app/support/PrivateBus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <atomic>

namespace vuvo::testing {

namespace {

constexpr int startTimeoutMs = 5000;

// The session bus's own rules without its service directories: a call to a name nobody owns
// fails at once instead of starting a real service of this machine.
constexpr auto configuration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::atomic<int> g_connectionCount{0};

} // namespace

PrivateBus::PrivateBus() {
    const QString configPath = m_directory.filePath(QStringLiteral("bus.conf"));
    QFile config(configPath);
    if (!m_directory.isValid() || !config.open(QIODevice::WriteOnly) ||
        config.write(configuration) < 0) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return;
    }
    config.close();

    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(startTimeoutMs)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!m_daemon.canReadLine() && !deadline.hasExpired()) {
        if (!m_daemon.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            break;
        }
    }
    if (!m_daemon.canReadLine()) {
        m_error = QStringLiteral("dbus-daemon printed no address: ") +
                  QString::fromLocal8Bit(m_daemon.readAllStandardError());
        return;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    for (const QString& name : std::as_const(m_connections)) {
        QDBusConnection::disconnectFromBus(name);
    }
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(startTimeoutMs)) {
            m_daemon.kill();
            m_daemon.waitForFinished(startTimeoutMs);
        }
    }
}

QDBusConnection PrivateBus::connect() {
    const QString name = QStringLiteral("vuvo-test-bus-") + QString::number(++g_connectionCount);
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

} // namespace vuvo::testing
