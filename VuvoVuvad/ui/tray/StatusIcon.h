#pragma once

#include "VuvoVuvad/app/AppModel.h"

#include <QHash>
#include <QIcon>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>

class QAction;
class QMenu;

namespace vuvo {

// The agent's icon in the desktop's status area (a StatusNotifierItem where the desktop has a
// watcher for them, an XEmbed tray icon otherwise). Its image follows the model's status icon,
// the attention flash included, and its tool tip and accessible name the model's accessibility
// label; both are brought up to date when the model announces a change, never by polling.
//
// Some tray hosts never send an activation and only show the icon's menu, so the menu's first
// item does what a click does.
//
// A main-thread object; the model must outlive it.
class StatusIcon final : public QSystemTrayIcon {
    Q_OBJECT

public:
    explicit StatusIcon(AppModel& model, QObject* parent = nullptr);
    ~StatusIcon() override;

    // What the icon shows now.
    AppModel::StatusIcon shownState() const noexcept { return *m_shown; }
    QMenu& menu() noexcept { return *m_menu; }
    // The menu's items, in order: open the panel, settings, quit.
    QAction& openAction() noexcept { return *m_open; }
    QAction& settingsAction() noexcept { return *m_settings; }
    QAction& quitAction() noexcept { return *m_quit; }

    // Brings the image and the label up to date with the model.
    void refresh();

Q_SIGNALS:
    // A click on the icon or the menu's first item: the person wants the panel.
    void panelRequested();
    // The menu's "Settings…".
    void settingsRequested();

private:
    const QIcon& iconFor(AppModel::StatusIcon state);
    // On X11 the embedded icon is a widget of this process: it carries the label as its
    // accessible name and window title, which screen readers and window tools read.
    void labelEmbeddedWindow(const QString& label) const;

    AppModel* m_model;
    std::unique_ptr<QMenu> m_menu;
    QAction* m_open = nullptr;
    QAction* m_settings = nullptr;
    QAction* m_quit = nullptr;
    QHash<int, QIcon> m_icons;
    std::optional<AppModel::StatusIcon> m_shown;
    QString m_label;
};

} // namespace vuvo
