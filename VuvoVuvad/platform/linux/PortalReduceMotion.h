#pragma once

#include "VuvoVuvad/platform/ReduceMotion.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

class QVariant;

namespace vuvo {

// Reduced motion as the desktop portal publishes it on the session bus: on when the desktop has
// its interface animations ("enable-animations" of "org.gnome.desktop.interface") turned off.
//
// The setting is read once, when the object is built, within readTimeout, and followed through
// the portal's change notices afterwards. No session bus, no portal or no such setting: off.
// Lives on the thread that creates it.
class PortalReduceMotion final : public ReduceMotion {
    Q_OBJECT

public:
    // The longest the first reading blocks the constructor.
    static constexpr std::chrono::milliseconds readTimeout{400};

    // Reads the session bus.
    explicit PortalReduceMotion(QObject* parent = nullptr);
    // Reads the bus connection opened under `connectionName` instead (tests open one to a
    // private bus); a name without an open connection means no bus.
    explicit PortalReduceMotion(const QString& connectionName, QObject* parent = nullptr);
    ~PortalReduceMotion() override;

    bool isOn() const override { return m_on; }

    // The portal's answer for enable-animations turned into reduce motion: on for false; none
    // when the answer holds no boolean. Portals wrap the value in one or two variants.
    static std::optional<bool> fromAnimationSetting(const QVariant& value);

private:
    // The bus connection with the subscription to the portal's change notices.
    class Portal;

    void setOn(bool on);

    std::unique_ptr<Portal> m_portal;
    bool m_on = false;
};

} // namespace vuvo
