#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>

namespace vuvo::testing {

// A StatusNotifierItem watcher of the tests' own (org.kde.StatusNotifierWatcher), as a desktop's
// panel provides one: items register with it, and it says a host is there to show them.
class StatusNotifierWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    // Registers itself on the connection under the watcher's well-known name. False when the
    // name or the object could not be taken.
    bool serveOn(QDBusConnection connection);

    QStringList registeredItems() const { return m_items; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    struct Item {
        QString service; // the bus name the item is reached at
        QString path;    // its object path
    };
    // The items registered so far, in order.
    const std::vector<Item>& items() const { return m_registered; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath);
    void RegisterStatusNotifierHost(const QString& service);

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
    std::vector<Item> m_registered;
};

} // namespace vuvo::testing
