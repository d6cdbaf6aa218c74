#include "tests/app/ui/tray/StatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace vuvo::testing {

bool StatusNotifierWatcher::serveOn(QDBusConnection connection) {
    if (!connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                   QDBusConnection::ExportAllSlots |
                                       QDBusConnection::ExportAllSignals |
                                       QDBusConnection::ExportAllProperties)) {
        return false;
    }
    return connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& serviceOrPath) {
    // An item names its bus name, or only its object path on the caller's connection.
    Item item;
    if (serviceOrPath.startsWith(u'/')) {
        item = {message().service(), serviceOrPath};
    } else {
        item = {serviceOrPath, QStringLiteral("/StatusNotifierItem")};
    }
    m_registered.push_back(item);
    const QString entry = item.service + item.path;
    m_items << entry;
    Q_EMIT StatusNotifierItemRegistered(entry);
}

void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) {
    Q_EMIT StatusNotifierHostRegistered();
}

} // namespace vuvo::testing
