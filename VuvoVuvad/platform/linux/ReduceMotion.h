#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <chrono>
#include <optional>

class QVariant;

namespace vuvo {

// Whether the desktop asks applications to keep motion down. The desktop portal publishes the
// desktop's settings on the session bus; reduced motion is on when the desktop has its interface
// animations ("enable-animations" of "org.gnome.desktop.interface") turned off.
//
// The setting is read once, when the object is built, within readTimeout, and followed through
// the portal's change notices afterwards. No session bus, no portal or no such setting: off.
// Lives on the thread that creates it.
class ReduceMotion : public QObject {
    Q_OBJECT

public:
    // The longest the first reading blocks the constructor.
    static constexpr std::chrono::milliseconds readTimeout{400};

    // Reads the session bus.
    explicit ReduceMotion(QObject* parent = nullptr);
    // Reads `bus` instead (tests use a private bus).
    explicit ReduceMotion(const QDBusConnection& bus, QObject* parent = nullptr);
    ~ReduceMotion() override;

    bool isOn() const noexcept { return m_on; }

    // The portal's answer for enable-animations turned into reduce motion: on for false; none
    // when the answer holds no boolean. Portals wrap the value in one or two variants.
    static std::optional<bool> fromAnimationSetting(const QVariant& value);

Q_SIGNALS:
    void changed(bool on);

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    std::optional<bool> readSetting() const;
    void setOn(bool on);

    QDBusConnection m_bus;
    bool m_subscribed = false;
    bool m_on = false;
};

} // namespace vuvo
