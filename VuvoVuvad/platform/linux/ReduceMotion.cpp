#include "VuvoVuvad/platform/linux/ReduceMotion.h"

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QMetaType>
#include <QVariant>

namespace vuvo {

namespace {

using namespace Qt::StringLiterals;

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;
const QString settingsInterface = u"org.freedesktop.portal.Settings"_s;
const QString settingChangedSignal = u"SettingChanged"_s;
const QString interfaceGroup = u"org.gnome.desktop.interface"_s;
const QString animationsKey = u"enable-animations"_s;
const QString unknownMethod = u"org.freedesktop.DBus.Error.UnknownMethod"_s;

// Read answers a variant holding the value's variant, ReadOne the value's variant itself.
constexpr int deepestWrapping = 4;

} // namespace

ReduceMotion::ReduceMotion(QObject* parent)
    : ReduceMotion(QDBusConnection::sessionBus(), parent) {}

ReduceMotion::ReduceMotion(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , m_bus(bus) {
    if (!m_bus.isConnected()) {
        return;
    }
    // The bus finds the slot's parameter types by name, which only works for a type registered
    // by then; nothing else is sure to have registered this one yet.
    qRegisterMetaType<QDBusVariant>();
    // Subscribed before the first reading, so that no change falls between the two.
    m_subscribed = m_bus.connect(portalService, portalPath, settingsInterface, settingChangedSignal,
                                 this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    m_on = readSetting().value_or(false);
}

ReduceMotion::~ReduceMotion() {
    if (m_subscribed) {
        m_bus.disconnect(portalService, portalPath, settingsInterface, settingChangedSignal, this,
                         SLOT(settingChanged(QString, QString, QDBusVariant)));
    }
}

std::optional<bool> ReduceMotion::fromAnimationSetting(const QVariant& value) {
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

void ReduceMotion::settingChanged(const QString& group, const QString& key,
                                  const QDBusVariant& value) {
    if (group != interfaceGroup || key != animationsKey) {
        return;
    }
    setOn(fromAnimationSetting(QVariant::fromValue(value)).value_or(false));
}

std::optional<bool> ReduceMotion::readSetting() const {
    const QDeadlineTimer deadline(readTimeout);
    // ReadOne is the current method; portals from before it answer UnknownMethod at once and
    // are asked with Read in the time that is left.
    for (const QString& method : {u"ReadOne"_s, u"Read"_s}) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0) {
            return std::nullopt;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, method);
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

void ReduceMotion::setOn(bool on) {
    if (on == m_on) {
        return;
    }
    m_on = on;
    Q_EMIT changed(on);
}

} // namespace vuvo
