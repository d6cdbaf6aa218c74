#include "VuvoVuvad/config/Configuration.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/PrivateBus.h"
#include "tests/app/ui/tray/StatusNotifierWatcher.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace vuvo {
namespace {

using testing::PrivateBus;
using testing::StatusNotifierWatcher;

// An X server of the test's own on a display it picks itself (-displayfd), so that the agent
// has a desktop to show its icon on; no tray host runs on it.
class VirtualDisplay {
public:
    VirtualDisplay() {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
            m_error = QStringLiteral("Xvfb is not installed");
            return;
        }
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        if (!m_server.waitForStarted(5000)) {
            m_error = QStringLiteral("Xvfb did not start");
            return;
        }
        QByteArray number;
        while (!number.contains('\n') && m_server.waitForReadyRead(10000)) {
            number += m_server.readAllStandardOutput();
        }
        if (!number.contains('\n')) {
            m_error = QStringLiteral("Xvfb gave no display number");
            return;
        }
        m_display = u':' + QString::fromLatin1(number.trimmed());
    }
    ~VirtualDisplay() {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }

    const QString& display() const { return m_display; }
    const QString& error() const { return m_error; }

private:
    QProcess m_server;
    QString m_display;
    QString m_error;
};

struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};

std::vector<Pixmap> readPixmaps(const QDBusArgument& argument) {
    std::vector<Pixmap> pixmaps;
    argument.beginArray();
    while (!argument.atEnd()) {
        Pixmap pixmap;
        argument.beginStructure();
        argument >> pixmap.width >> pixmap.height >> pixmap.argb;
        argument.endStructure();
        pixmaps.push_back(pixmap);
    }
    argument.endArray();
    return pixmaps;
}

struct ToolTip {
    QString iconName;
    std::vector<Pixmap> pixmaps;
    QString title;
    QString description;
};

ToolTip readToolTip(const QDBusArgument& argument) {
    ToolTip tip;
    argument.beginStructure();
    argument >> tip.iconName;
    tip.pixmaps = readPixmaps(argument);
    argument >> tip.title >> tip.description;
    argument.endStructure();
    return tip;
}

// The labels of a dbusmenu layout's children, in order, separators left out.
QStringList menuLabels(const QDBusArgument& layout) {
    QStringList labels;
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument childLayout = child.variant().value<QDBusArgument>();
        int childId = 0;
        QVariantMap childProperties;
        childLayout.beginStructure();
        childLayout >> childId >> childProperties;
        childLayout.endStructure();
        if (childProperties.value(QStringLiteral("type")).toString() !=
            QLatin1String("separator")) {
            labels << childProperties.value(QStringLiteral("label")).toString();
        }
    }
    layout.endArray();
    layout.endStructure();
    return labels;
}

// Calls the agent while the watcher keeps answering: the agent asks the watcher things of its own
// while it answers, which a blocking call would hold up.
QDBusMessage callServing(QDBusConnection& connection, const QDBusMessage& message) {
    QDBusPendingCall pending = connection.asyncCall(message, 10000);
    (void)QTest::qWaitFor([&pending] { return pending.isFinished(); }, 11000);
    return pending.reply();
}

// A shown top-level window of the agent larger than its helper windows: the panel.
bool panelShown(const QString& display) {
    QProcess list;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    list.setProcessEnvironment(environment);
    list.start(QStringLiteral("sh"),
               {QStringLiteral("-c"),
                QStringLiteral("for w in $(xwininfo -root -children | awk '/\\(\"vuvovuvad\" "
                               "\"vuvovuvad\"\\)/ {print $1}'); do xwininfo -id $w | awk "
                               "'/Width:/ {w=$NF} /Height:/ {h=$NF} /Map State/ {s=$NF} END "
                               "{if (s == \"IsViewable\" && w > 40 && h > 20) print \"panel\"}'; "
                               "done")});
    list.waitForFinished(5000);
    return list.readAllStandardOutput().contains("panel");
}

TEST(StatusNotifierItemTest, TheAgentsItemRegistersWithTheWatcherAndShowsItsIconAndLabel) {
    VirtualDisplay display;
    if (!display.error().isEmpty()) {
        GTEST_SKIP() << display.error().toStdString();
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty()) {
        GTEST_SKIP() << "xwininfo is not installed";
    }
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.error().toStdString();
    QDBusConnection connection = bus.connect();
    StatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.serveOn(connection));

    // The agent in a home of its own, on the test's display and bus.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                               "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const QString path = home.filePath(QString::fromLatin1(folder));
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
        environment.insert(QString::fromLatin1(folder), path);
    }
    environment.insert(QStringLiteral("DISPLAY"), display.display());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    // Under AddressSanitizer: the X keyboard library hands strndup a counted buffer without a
    // NUL, which strict string checks take for an overflow at the start of every X connection.
    if (environment.contains(QStringLiteral("ASAN_OPTIONS"))) {
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":strict_string_checks=0"));
    }
    QProcess agent;
    agent.setProcessEnvironment(environment);
    agent.setProcessChannelMode(QProcess::MergedChannels);
    agent.start(QStringLiteral(VUVO_AGENT_PATH), {});
    ASSERT_TRUE(agent.waitForStarted(5000));

    const bool registered = QTest::qWaitFor([&] { return !watcher.items().empty(); }, 60000);
    if (!registered) {
        agent.kill();
        agent.waitForFinished(5000);
        FAIL() << "no item registered; the agent said: " << agent.readAll().toStdString();
    }
    const StatusNotifierWatcher::Item item = watcher.items().front();
    const QString interface = QStringLiteral("org.kde.StatusNotifierItem");

    QDBusMessage getAll = QDBusMessage::createMethodCall(
        item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    getAll << interface;
    const QDBusMessage answer = callServing(connection, getAll);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    const QVariantMap properties = qdbus_cast<QVariantMap>(answer.arguments().value(0));

    const QString name = Configuration::displayName();
    EXPECT_EQ(properties.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_FALSE(properties.value(QStringLiteral("Title")).toString().isEmpty());
    // The icon: a theme name the host looks up, or the image itself at one size or more.
    const QString iconName = properties.value(QStringLiteral("IconName")).toString();
    const std::vector<Pixmap> pixmaps =
        readPixmaps(properties.value(QStringLiteral("IconPixmap")).value<QDBusArgument>());
    EXPECT_TRUE(!iconName.isEmpty() || !pixmaps.empty()) << "the item shows no icon";
    for (const Pixmap& pixmap : pixmaps) {
        EXPECT_GE(pixmap.width, 16);
        EXPECT_EQ(pixmap.argb.size(), pixmap.width * pixmap.height * 4);
        // Not a blank image: some pixels are opaque.
        int opaque = 0;
        for (int index = 0; index < pixmap.argb.size(); index += 4) {
            opaque += static_cast<unsigned char>(pixmap.argb.at(index)) > 200 ? 1 : 0;
        }
        EXPECT_GT(opaque, pixmap.width * pixmap.height / 4);
    }
    // The tool tip is the accessibility label: the display name, and what needs the person
    // while the attention image shows.
    const ToolTip tip =
        readToolTip(properties.value(QStringLiteral("ToolTip")).value<QDBusArgument>());
    EXPECT_TRUE(tip.title == name ||
                tip.title == name + QStringLiteral(": Sign in to start collecting."))
        << tip.title.toStdString();
    std::cout << "Title \"" << properties.value(QStringLiteral("Title")).toString().toStdString()
              << "\", IconName \"" << iconName.toStdString() << "\", " << pixmaps.size()
              << " pixmaps, ToolTip \"" << tip.title.toStdString() << "\"\n";

    // The menu, as the host shows it.
    const QString menuPath =
        properties.value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    QDBusMessage getLayout = QDBusMessage::createMethodCall(
        item.service, menuPath, QStringLiteral("com.canonical.dbusmenu"),
        QStringLiteral("GetLayout"));
    getLayout << 0 << -1 << QStringList{};
    const QDBusMessage layout = callServing(connection, getLayout);
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    EXPECT_EQ(menuLabels(layout.arguments().value(1).value<QDBusArgument>()),
              (QStringList{QStringLiteral("Open ") + name, QStringLiteral("Settings…"),
                           QStringLiteral("Quit")}));

    // The host's click: the panel opens.
    EXPECT_FALSE(panelShown(display.display()));
    QDBusMessage activate = QDBusMessage::createMethodCall(item.service, item.path, interface,
                                                           QStringLiteral("Activate"));
    activate << 1200 << 10;
    callServing(connection, activate);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelShown(display.display()); }, 30000))
        << "Activate opened no panel";

    agent.terminate();
    ASSERT_TRUE(agent.waitForFinished(15000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0) << agent.readAll().toStdString();
}

} // namespace
} // namespace vuvo
