#include "VuvoVuvad/platform/linux/PortalReduceMotion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QMetaType>
#include <QVariant>

namespace vuvo {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString settingChangedSignal = QStringLiteral("SettingChanged");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");
const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");

// Read answers a variant holding the value's variant, ReadOne the value's variant itself.
constexpr int deepestWrapping = 4;

} // namespace

// Receives the portal's change notices for its owner: the bus calls slots by their D-Bus
// signature, which is why they live here and not on the owner.
class PortalReduceMotion::Portal final : public QObject {
    Q_OBJECT

public:
    Portal(const QDBusConnection& bus, PortalReduceMotion& owner)
        : m_bus(bus)
        , m_owner(&owner) {}

    ~Portal() override {
        if (m_subscribed) {
            m_bus.disconnect(portalService, portalPath, settingsInterface, settingChangedSignal,
                             this, SLOT(settingChanged(QString, QString, QDBusVariant)));
        }
    }

    // Subscribes to the change notices, then reads the setting; none when there is no bus or
    // no answer.
    std::optional<bool> start() {
        if (!m_bus.isConnected()) {
            return std::nullopt;
        }
        // The bus finds the slot's parameter types by name, which only works for a type
        // registered by then; nothing else is sure to have registered this one yet.
        qRegisterMetaType<QDBusVariant>();
        // Subscribed before the first reading, so that no change falls between the two.
        m_subscribed =
            m_bus.connect(portalService, portalPath, settingsInterface, settingChangedSignal, this,
                          SLOT(settingChanged(QString, QString, QDBusVariant)));
        return readSetting();
    }

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        if (group != interfaceGroup || key != animationsKey) {
            return;
        }
        m_owner->setOn(fromAnimationSetting(QVariant::fromValue(value)).value_or(false));
    }

private:
    std::optional<bool> readSetting() const {
        const QDeadlineTimer deadline(readTimeout);
        // ReadOne is the current method; portals from before it answer UnknownMethod at once and
        // are asked with Read in the time that is left.
        for (const QString& method : {QStringLiteral("ReadOne"), QStringLiteral("Read")}) {
            const qint64 remaining = deadline.remainingTime();
            if (remaining <= 0) {
                return std::nullopt;
            }
            QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
                                                               settingsInterface, method);
            call << interfaceGroup << animationsKey;
            const QDBusMessage reply = m_bus.call(call, QDBus::Block, static_cast<int>(remaining));
            if (reply.type() == QDBusMessage::ReplyMessage) {
                const QList<QVariant> arguments = reply.arguments();
                return arguments.isEmpty() ? std::nullopt : fromAnimationSetting(arguments.first());
            }
            if (reply.errorName() != unknownMethod) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    QDBusConnection m_bus;
    PortalReduceMotion* m_owner;
    bool m_subscribed = false;
};

PortalReduceMotion::PortalReduceMotion(QObject* parent)
    : ReduceMotion(parent)
    , m_portal(std::make_unique<Portal>(QDBusConnection::sessionBus(), *this)) {
    m_on = m_portal->start().value_or(false);
}

PortalReduceMotion::PortalReduceMotion(const QString& connectionName, QObject* parent)
    : ReduceMotion(parent)
    , m_portal(std::make_unique<Portal>(QDBusConnection(connectionName), *this)) {
    m_on = m_portal->start().value_or(false);
}

PortalReduceMotion::~PortalReduceMotion() = default;

std::optional<bool> PortalReduceMotion::fromAnimationSetting(const QVariant& value) {
    QVariant current = value;
    for (int depth = 0;
         depth < deepestWrapping && current.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        current = qvariant_cast<QDBusVariant>(current).variant();
    }
    if (current.metaType() != QMetaType::fromType<bool>()) {
        return std::nullopt;
    }
    return !current.toBool();
}

void PortalReduceMotion::setOn(bool on) {
    if (on == m_on) {
        return;
    }
    m_on = on;
    Q_EMIT changed(on);
}

} // namespace vuvo

#include "PortalReduceMotion.moc"
