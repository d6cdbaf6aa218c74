#include "VuvoVuvad/ui/tray/StatusIcon.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/tray/StatusIconArt.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>

namespace vuvo {

StatusIcon::StatusIcon(AppModel& model, QObject* parent)
    : QSystemTrayIcon(parent)
    , m_model(&model)
    , m_menu(std::make_unique<QMenu>()) {
    m_open = m_menu->addAction(QStringLiteral("Open %1").arg(Configuration::displayName()));
    m_menu->setDefaultAction(m_open);
    m_menu->addSeparator();
    m_settings = m_menu->addAction(QStringLiteral("Settings…"));
    m_quit = m_menu->addAction(QStringLiteral("Quit"));
    setContextMenu(m_menu.get());

    connect(m_open, &QAction::triggered, this, &StatusIcon::panelRequested);
    connect(m_settings, &QAction::triggered, this, &StatusIcon::settingsRequested);
    connect(m_quit, &QAction::triggered, this, [model = QPointer<AppModel>(m_model)] {
        if (model) {
            model->quit();
        }
    });
    connect(this, &QSystemTrayIcon::activated, this, [this](ActivationReason reason) {
        // A left click (Trigger) or a double click; the context menu shows by itself, and a
        // middle click does nothing.
        if (reason == Trigger || reason == DoubleClick) {
            Q_EMIT panelRequested();
        }
    });
    connect(m_model, &AppModel::changed, this, &StatusIcon::refresh);
    refresh();
}

StatusIcon::~StatusIcon() {
    // The menu goes after the icon has let go of it.
    setContextMenu(nullptr);
}

void StatusIcon::refresh() {
    const AppModel::StatusIcon state = m_model->statusIcon();
    if (m_shown != state) {
        m_shown = state;
        setIcon(iconFor(state));
    }
    const QString label = m_model->statusAccessibilityLabel();
    if (label != m_label) {
        m_label = label;
        setToolTip(label);
    }
    labelEmbeddedWindow(label);
}

const QIcon& StatusIcon::iconFor(AppModel::StatusIcon state) {
    const int key = static_cast<int>(state);
    auto found = m_icons.find(key);
    if (found == m_icons.end()) {
        found = m_icons.insert(key, StatusIconArt::icon(state));
    }
    return *found;
}

void StatusIcon::labelEmbeddedWindow(const QString& label) const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() != QLatin1String("QSystemTrayIconSys")) {
            continue;
        }
        if (widget->accessibleName() != label) {
            widget->setAccessibleName(label);
        }
        if (widget->windowTitle() != label) {
            widget->setWindowTitle(label);
        }
    }
}

} // namespace vuvo
