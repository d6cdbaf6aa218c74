#pragma once

#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/ui/tray/PanelHost.h"

#include <QObject>
#include <functional>

namespace vuvo {

class AppModel;
class StatusIcon;
class WindowDirector;

// What the agent shows in the desktop's status area: its icon, the panel that opens from it and
// the icon's menu. Where the desktop has no status area (no tray host, no StatusNotifierItem
// watcher) the panel shows as a small ordinary window instead, at the start and whenever another
// copy of the agent is started; the icon stays ready, so that a tray that appears later takes it.
//
// A main-thread object; the model and the window director must outlive it.
class StatusArea final : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Makes the panel's content.
        PanelHost::Factory panel;
        // Runs each time the panel is shown.
        std::function<void()> opened;
        // Whether the desktop has a status area now; empty: QSystemTrayIcon's answer.
        std::function<bool()> trayAvailable;
    };

    StatusArea(AppModel& model, WindowDirector& windows, Options options,
               QObject* parent = nullptr);
    ~StatusArea() override;

    // Shows the icon, or the panel as a window when there is nowhere to show the icon.
    void start();
    // Another copy was started: show the panel (next to the icon, or as the window).
    void bringForward();
    // A click on the icon: opens the popup, or closes it when it is open.
    void togglePanel();

    StatusIcon& icon() noexcept { return *m_icon; }
    PanelHost& panel() noexcept { return *m_panel; }
    // Whether the desktop had a status area when last looked at.
    bool hasTray() const noexcept { return m_hasTray; }

private:
    bool lookForTray();
    void openPopup();

    AppModel* m_model;
    WindowDirector* m_windows;
    std::function<bool()> m_trayAvailable;
    Logger m_log;
    StatusIcon* m_icon;
    // Owned here: a top-level window without a parent.
    std::unique_ptr<PanelHost> m_panel;
    bool m_hasTray = false;
    bool m_lookedForTray = false;
};

} // namespace vuvo
