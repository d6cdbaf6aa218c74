#include "VuvoVuvad/platform/linux/LogindWakeMonitor.h"
#include "VuvoVuvad/platform/linux/PortalReduceMotion.h"
#include "tests/app/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QThread>
#include <QVariant>
#include <memory>
#include <optional>
#include <string>

namespace vuvo {
namespace {

using testing::PrivateBus;

constexpr int signalTimeoutMs = 5000;

const QString loginPath = QStringLiteral("/org/freedesktop/login1");
const QString loginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// Signals a connection sent before this call have reached `receiver`, and their slots have run:
// the bus keeps one sender's messages in order, so they arrive before the answer to a ping of
// that sender.
void flush(const QDBusConnection& receiver, const QDBusConnection& sender) {
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        sender.baseService(), QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping"));
    receiver.call(ping, QDBus::Block, signalTimeoutMs);
    QCoreApplication::processEvents();
}

QDBusConnection unreachableBus() {
    return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/vuvo-test-bus"),
                                         QStringLiteral("vuvo-unreachable-bus"));
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_bus.isRunning()) {
            GTEST_SKIP() << "no private bus: " << m_bus.error().toStdString();
        }
    }

    PrivateBus m_bus;
};

// ---- WakeMonitor ---------------------------------------------------------------------------

QDBusMessage sleepSignal(bool starting, const QString& path = loginPath,
                         const QString& interface = loginManager) {
    QDBusMessage message =
        QDBusMessage::createSignal(path, interface, QStringLiteral("PrepareForSleep"));
    message << starting;
    return message;
}

using WakeMonitorTest = BusTest;

TEST_F(WakeMonitorTest, WakesOnlyWhenSleepEnds) {
    const QDBusConnection listening = m_bus.connect();
    const QDBusConnection announcing = m_bus.connect();
    LogindWakeMonitor monitor(listening.name());
    QSignalSpy woke(&monitor, &LogindWakeMonitor::didWake);
    EXPECT_FALSE(monitor.isConnected()) << "no logind on this bus";

    ASSERT_TRUE(announcing.send(sleepSignal(false, QStringLiteral("/org/freedesktop/other"))));
    ASSERT_TRUE(
        announcing.send(sleepSignal(false, loginPath, QStringLiteral("org.freedesktop.Other"))));
    ASSERT_TRUE(announcing.send(sleepSignal(true)));
    ASSERT_TRUE(announcing.send(sleepSignal(false)));
    ASSERT_TRUE(woke.wait(signalTimeoutMs));
    flush(listening, announcing);
    EXPECT_EQ(woke.count(), 1);

    ASSERT_TRUE(announcing.send(sleepSignal(true)));
    flush(listening, announcing);
    EXPECT_EQ(woke.count(), 1);
    ASSERT_TRUE(announcing.send(sleepSignal(false)));
    ASSERT_TRUE(woke.wait(signalTimeoutMs));
    EXPECT_EQ(woke.count(), 2);
}

TEST_F(WakeMonitorTest, ConnectedWhenLogindIsOnTheBus) {
    QDBusConnection logind = m_bus.connect();
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    const QDBusConnection listening = m_bus.connect();

    LogindWakeMonitor monitor(listening.name());
    QSignalSpy woke(&monitor, &LogindWakeMonitor::didWake);

    EXPECT_TRUE(monitor.isConnected());
    ASSERT_TRUE(logind.send(sleepSignal(false)));
    EXPECT_TRUE(woke.wait(signalTimeoutMs));
}

TEST_F(WakeMonitorTest, NoEventsAfterDestruction) {
    const QDBusConnection listening = m_bus.connect();
    const QDBusConnection announcing = m_bus.connect();
    int wakes = 0;
    {
        LogindWakeMonitor monitor(listening.name());
        QObject::connect(&monitor, &LogindWakeMonitor::didWake, [&wakes] { ++wakes; });
    }
    ASSERT_TRUE(announcing.send(sleepSignal(false)));
    flush(listening, announcing);
    EXPECT_EQ(wakes, 0);
}

TEST(WakeMonitorWithoutBusTest, UnreachableBusGivesNoEvents) {
    {
        LogindWakeMonitor monitor(unreachableBus().name());
        QSignalSpy woke(&monitor, &LogindWakeMonitor::didWake);
        EXPECT_FALSE(monitor.isConnected());
        QCoreApplication::processEvents();
        EXPECT_EQ(woke.count(), 0);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("vuvo-unreachable-bus"));
}

// ---- ReduceMotion --------------------------------------------------------------------------

// A settings portal holding at most the one setting, for Read and, unless told otherwise,
// ReadOne. It lives on a thread of its own, so that it answers while the test's thread waits in
// a blocking call.
class FakePortal final : public QDBusVirtualObject {
public:
    struct Setup {
        // The value of enable-animations; none: the portal does not know the setting.
        std::optional<QVariant> animations;
        bool hasReadOne = true;
        // Never answers at all.
        bool silent = false;
    };

    explicit FakePortal(Setup setup)
        : m_setup(std::move(setup)) {}

    QStringList calls() const {
        const QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != portalSettings) {
            return false;
        }
        const QMutexLocker lock(&m_mutex);
        m_calls.append(message.member());
        if (m_setup.silent) {
            return true;
        }
        const QList<QVariant> arguments = message.arguments();
        const bool isReadOne = message.member() == QStringLiteral("ReadOne");
        if ((!isReadOne && message.member() != QStringLiteral("Read")) ||
            (isReadOne && !m_setup.hasReadOne)) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                                     QStringLiteral("No such method.")));
            return true;
        }
        if (arguments.size() != 2 || arguments.at(0).toString() != interfaceGroup ||
            arguments.at(1).toString() != animationsKey || !m_setup.animations) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                         QStringLiteral("Requested setting not found.")));
            return true;
        }
        // Read wraps the value's variant in one more variant; ReadOne does not.
        const QVariant value = QVariant::fromValue(QDBusVariant(*m_setup.animations));
        connection.send(
            message.createReply(isReadOne ? value : QVariant::fromValue(QDBusVariant(value))));
        return true;
    }

private:
    mutable QMutex m_mutex;
    Setup m_setup;
    QStringList m_calls;
};

class ReduceMotionTest : public BusTest {
protected:
    void TearDown() override {
        if (m_portal != nullptr) {
            m_portalBus.unregisterObject(portalPath);
            m_portalBus.unregisterService(portalService);
        }
        m_thread.quit();
        m_thread.wait();
        m_portal.reset();
    }

    void startPortal(FakePortal::Setup setup) {
        m_portal = std::make_unique<FakePortal>(std::move(setup));
        m_portal->moveToThread(&m_thread);
        m_thread.start();
        m_portalBus = m_bus.connect();
        ASSERT_TRUE(m_portalBus.registerVirtualObject(portalPath, m_portal.get(),
                                                      QDBusConnection::SingleNode));
        ASSERT_TRUE(m_portalBus.registerService(portalService));
    }

    void announce(const QString& group, const QString& key, const QVariant& value) {
        QDBusMessage message = QDBusMessage::createSignal(portalPath, portalSettings,
                                                          QStringLiteral("SettingChanged"));
        message << group << key << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE(m_portalBus.send(message));
    }

    QThread m_thread;
    std::unique_ptr<FakePortal> m_portal;
    QDBusConnection m_portalBus{QStringLiteral("vuvo-no-portal")};
};

struct PortalCase {
    const char* name;
    FakePortal::Setup setup;
    bool on;
    QStringList calls;
};

class ReduceMotionReadTest : public ReduceMotionTest,
                             public ::testing::WithParamInterface<PortalCase> {};

TEST_P(ReduceMotionReadTest, ReadsTheSettingAtStart) {
    const PortalCase& example = GetParam();
    startPortal(example.setup);

    const PortalReduceMotion motion(m_bus.connect().name());

    EXPECT_EQ(motion.isOn(), example.on);
    EXPECT_EQ(m_portal->calls(), example.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Portals, ReduceMotionReadTest,
    ::testing::Values(
        PortalCase{"animationsOff", {QVariant(false)}, true, {QStringLiteral("ReadOne")}},
        PortalCase{"animationsOn", {QVariant(true)}, false, {QStringLiteral("ReadOne")}},
        PortalCase{"settingAbsent", {std::nullopt}, false, {QStringLiteral("ReadOne")}},
        PortalCase{
            "notABoolean", {QVariant(QStringLiteral("no"))}, false, {QStringLiteral("ReadOne")}},
        PortalCase{"olderPortalAnimationsOff",
                   {QVariant(false), false},
                   true,
                   {QStringLiteral("ReadOne"), QStringLiteral("Read")}},
        PortalCase{"olderPortalAnimationsOn",
                   {QVariant(true), false},
                   false,
                   {QStringLiteral("ReadOne"), QStringLiteral("Read")}}),
    [](const auto& example) { return std::string(example.param.name); });

TEST_F(ReduceMotionTest, NoPortalMeansOff) {
    const PortalReduceMotion motion(m_bus.connect().name());

    EXPECT_FALSE(motion.isOn());
}

TEST_F(ReduceMotionTest, SilentPortalMeansOffWithinTheTimeout) {
    startPortal({QVariant(false), true, true});
    QElapsedTimer elapsed;
    elapsed.start();

    const PortalReduceMotion motion(m_bus.connect().name());

    EXPECT_FALSE(motion.isOn());
    EXPECT_LT(elapsed.elapsed(), PortalReduceMotion::readTimeout.count() + 300);
    EXPECT_EQ(m_portal->calls(), QStringList{QStringLiteral("ReadOne")})
        << "a time-out is not retried";
}

TEST_F(ReduceMotionTest, FollowsSettingChanged) {
    startPortal({QVariant(true)});
    const QDBusConnection listening = m_bus.connect();
    PortalReduceMotion motion(listening.name());
    QSignalSpy changes(&motion, &PortalReduceMotion::changed);
    ASSERT_FALSE(motion.isOn());

    // Other settings, and the same key of another group, leave it alone.
    announce(interfaceGroup, QStringLiteral("gtk-theme"), QVariant(false));
    announce(QStringLiteral("org.freedesktop.appearance"), animationsKey, QVariant(false));
    announce(interfaceGroup, animationsKey, QVariant(false));
    ASSERT_TRUE(changes.wait(signalTimeoutMs));
    flush(listening, m_portalBus);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0), QVariant(true));
    EXPECT_TRUE(motion.isOn());

    // The same value again is no change.
    announce(interfaceGroup, animationsKey, QVariant(false));
    announce(interfaceGroup, animationsKey, QVariant(true));
    ASSERT_TRUE(changes.wait(signalTimeoutMs));
    flush(listening, m_portalBus);
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0), QVariant(false));
    EXPECT_FALSE(motion.isOn());

    // A value that is not a boolean counts as animations on.
    announce(interfaceGroup, animationsKey, QVariant(false));
    announce(interfaceGroup, animationsKey, QVariant(QStringLiteral("off")));
    flush(listening, m_portalBus);
    ASSERT_EQ(changes.count(), 4);
    EXPECT_FALSE(motion.isOn());
}

TEST_F(ReduceMotionTest, IgnoresSettingChangedFromAnotherSender) {
    startPortal({QVariant(true)});
    const QDBusConnection listening = m_bus.connect();
    const QDBusConnection impostor = m_bus.connect();
    PortalReduceMotion motion(listening.name());
    QSignalSpy changes(&motion, &PortalReduceMotion::changed);

    QDBusMessage message =
        QDBusMessage::createSignal(portalPath, portalSettings, QStringLiteral("SettingChanged"));
    message << interfaceGroup << animationsKey << QVariant::fromValue(QDBusVariant(false));
    ASSERT_TRUE(impostor.send(message));
    flush(listening, impostor);

    EXPECT_EQ(changes.count(), 0);
    EXPECT_FALSE(motion.isOn());

    // The portal itself is heard on the same connection.
    announce(interfaceGroup, animationsKey, QVariant(false));
    ASSERT_TRUE(changes.wait(signalTimeoutMs));
    EXPECT_TRUE(motion.isOn());
}

TEST(ReduceMotionWithoutBusTest, UnreachableBusMeansOff) {
    {
        const PortalReduceMotion motion(unreachableBus().name());
        EXPECT_FALSE(motion.isOn());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("vuvo-unreachable-bus"));
}

} // namespace
} // namespace vuvo
