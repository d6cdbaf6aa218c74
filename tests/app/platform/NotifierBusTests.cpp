#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/platform/linux/FreedesktopNotifier.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <vector>

namespace vuvo {
namespace {

using testing::PrivateBus;

constexpr int answerTimeoutMs = 5000;

const QString notificationService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationInterface = QStringLiteral("org.freedesktop.Notifications");

// One Notify call as the server received it.
struct Received {
    QString appName;
    uint replacesID = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// A notification server that shows nothing: it records every Notify call and answers it with the
// next number, or refuses them all. On a thread of its own, like a real server in another
// process, so that it answers while the test's thread runs its event loop.
class FakeNotificationServer final : public QDBusVirtualObject {
public:
    explicit FakeNotificationServer(bool refuses = false)
        : m_refuses(refuses) {}

    std::vector<Received> received() const {
        const QMutexLocker lock(&m_mutex);
        return m_received;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != notificationInterface ||
            message.member() != QStringLiteral("Notify")) {
            return false;
        }
        const QList<QVariant> arguments = message.arguments();
        if (message.signature() != QStringLiteral("susssasa{sv}i")) {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs,
                                                     QStringLiteral("Wrong arguments.")));
            return true;
        }
        const QMutexLocker lock(&m_mutex);
        m_received.push_back(Received{
            .appName = arguments.at(0).toString(),
            .replacesID = arguments.at(1).toUInt(),
            .icon = arguments.at(2).toString(),
            .summary = arguments.at(3).toString(),
            .body = arguments.at(4).toString(),
            .actions = arguments.at(5).toStringList(),
            .hints = qdbus_cast<QVariantMap>(arguments.at(6)),
            .timeout = arguments.at(7).toInt(),
        });
        if (m_refuses) {
            connection.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("Not now.")));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(uint(++m_lastID + 40))));
        return true;
    }

private:
    mutable QMutex m_mutex;
    bool m_refuses;
    uint m_lastID = 0;
    std::vector<Received> m_received;
};

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_bus.isRunning()) {
            GTEST_SKIP() << "no private bus: " << m_bus.error().toStdString();
        }
    }

    void TearDown() override {
        if (m_server) {
            m_serverBus.unregisterObject(notificationPath);
            m_serverBus.unregisterService(notificationService);
        }
        m_thread.quit();
        m_thread.wait();
        m_server.reset();
    }

    void startServer(bool refuses = false) {
        m_server = std::make_unique<FakeNotificationServer>(refuses);
        m_server->moveToThread(&m_thread);
        m_thread.start();
        m_serverBus = m_bus.connect();
        ASSERT_TRUE(m_serverBus.registerVirtualObject(notificationPath, m_server.get(),
                                                      QDBusConnection::SingleNode));
        ASSERT_TRUE(m_serverBus.registerService(notificationService));
    }

    // Shows one notification and waits for the server's answer; whether it was shown.
    static bool showAndWait(FreedesktopNotifier& notifier, const QString& summary,
                            const QString& body) {
        QSignalSpy answered(&notifier, &FreedesktopNotifier::answered);
        notifier.show(summary, body);
        if (answered.isEmpty() && !answered.wait(answerTimeoutMs)) {
            ADD_FAILURE() << "the notification was never answered";
            return false;
        }
        return answered.front().front().toBool();
    }

    QStringList logged() const { return m_log.messages(QStringLiteral("lifecycle")); }

    PrivateBus m_bus;
    MemoryLogSink m_log;
    QThread m_thread;
    std::unique_ptr<FakeNotificationServer> m_server;
    QDBusConnection m_serverBus{QStringLiteral("vuvo-no-notification-server")};
};

TEST_F(NotifierTest, ShowsTheSummaryAndBodyUnderTheApplicationsNameAndIcon) {
    startServer();
    FreedesktopNotifier notifier(m_bus.connect().name(), m_log);

    EXPECT_TRUE(showAndWait(notifier, QStringLiteral("Collection paused"),
                            QStringLiteral("The account needs a payment method on file.")));

    const std::vector<Received> received = m_server->received();
    ASSERT_EQ(received.size(), 1u);
    const Received& call = received.front();
    EXPECT_EQ(call.appName, Configuration::displayName());
    EXPECT_EQ(call.replacesID, 0u) << "nothing to replace yet";
    EXPECT_EQ(call.icon, Configuration::applicationIdentifier());
    EXPECT_EQ(call.summary, QStringLiteral("Collection paused"));
    EXPECT_EQ(call.body, QStringLiteral("The account needs a payment method on file."));
    EXPECT_EQ(call.actions, QStringList());
    EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
              Configuration::applicationIdentifier());
    EXPECT_EQ(call.hints.value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_EQ(call.timeout, -1) << "the server's own time";
    EXPECT_EQ(logged(), QStringList());
}

TEST_F(NotifierTest, ALaterNotificationReplacesTheOneBefore) {
    startServer();
    FreedesktopNotifier notifier(m_bus.connect().name(), m_log);

    ASSERT_TRUE(showAndWait(notifier, QStringLiteral("Signed out"), QStringLiteral("First.")));
    ASSERT_TRUE(
        showAndWait(notifier, QStringLiteral("Collection paused"), QStringLiteral("Second.")));

    const std::vector<Received> received = m_server->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].replacesID, 41u) << "the number the server gave the first";
}

TEST_F(NotifierTest, WithoutANotificationServiceNothingIsShownAndTheLogSaysSoOnce) {
    FreedesktopNotifier notifier(m_bus.connect().name(), m_log);

    EXPECT_FALSE(showAndWait(notifier, QStringLiteral("Signed out"), QStringLiteral("First.")));
    EXPECT_FALSE(showAndWait(notifier, QStringLiteral("Signed out"), QStringLiteral("Again.")));

    EXPECT_EQ(logged(), QStringList{QStringLiteral(
                            "Desktop notifications are not shown: no notification service "
                            "answers on the session bus "
                            "(org.freedesktop.DBus.Error.ServiceUnknown).")});
}

TEST_F(NotifierTest, AServiceThatRefusesIsLoggedOnce) {
    startServer(true);
    FreedesktopNotifier notifier(m_bus.connect().name(), m_log);

    EXPECT_FALSE(showAndWait(notifier, QStringLiteral("Signed out"), QStringLiteral("First.")));
    EXPECT_FALSE(showAndWait(notifier, QStringLiteral("Signed out"), QStringLiteral("Again.")));

    EXPECT_EQ(m_server->received().size(), 2u);
    EXPECT_EQ(logged().size(), 1);
}

TEST(NotifierWithoutBusTest, NoSessionBusShowsNothingAndSaysSoOnce) {
    MemoryLogSink log;
    {
        FreedesktopNotifier notifier(QStringLiteral("vuvo-no-such-connection"), log);
        QSignalSpy answered(&notifier, &FreedesktopNotifier::answered);
        notifier.show(QStringLiteral("Signed out"), QStringLiteral("First."));
        notifier.show(QStringLiteral("Signed out"), QStringLiteral("Again."));
        ASSERT_EQ(answered.size(), 2);
        EXPECT_FALSE(answered.front().front().toBool());
    }
    EXPECT_EQ(log.messages(QStringLiteral("lifecycle")),
              QStringList{
                  QStringLiteral("Desktop notifications are not shown: there is no session bus.")});
}

} // namespace
} // namespace vuvo
