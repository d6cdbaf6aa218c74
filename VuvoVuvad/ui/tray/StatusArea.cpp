#include "VuvoVuvad/ui/tray/StatusArea.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/tray/StatusIcon.h"

#include <QCursor>
#include <QSystemTrayIcon>

namespace vuvo {

StatusArea::StatusArea(AppModel& model, WindowDirector& windows, Options options, QObject* parent)
    : QObject(parent)
    , m_model(&model)
    , m_windows(&windows)
    , m_trayAvailable(options.trayAvailable
                          ? std::move(options.trayAvailable)
                          : [] { return QSystemTrayIcon::isSystemTrayAvailable(); })
    , m_log(model.logSink(), QStringLiteral("lifecycle"))
    , m_icon(new StatusIcon(model, this))
    , m_panel(std::make_unique<PanelHost>(std::move(options.panel), std::move(options.opened))) {
    connect(m_icon, &StatusIcon::panelRequested, this, &StatusArea::togglePanel);
    connect(m_icon, &StatusIcon::settingsRequested, this,
            [this] { m_windows->open(QStringLiteral("settings")); });
}

StatusArea::~StatusArea() = default;

void StatusArea::start() {
    // Shown whatever the answer: on X11 a tray that starts later embeds a visible icon by itself.
    m_icon->show();
    if (!lookForTray()) {
        m_panel->showAsWindow();
    }
}

void StatusArea::bringForward() {
    if (lookForTray()) {
        openPopup();
    } else {
        m_panel->showAsWindow();
    }
}

void StatusArea::togglePanel() {
    if (m_panel->kind() == PanelHost::Kind::popup &&
        (m_panel->isVisible() || m_panel->justClosed())) {
        m_panel->close();
        return;
    }
    openPopup();
}

void StatusArea::openPopup() {
    const QRect geometry = m_icon->geometry();
    m_panel->showAsPopup(geometry.isValid() ? std::optional<QRect>(geometry) : std::nullopt,
                         QCursor::pos());
}

bool StatusArea::lookForTray() {
    const bool available = m_trayAvailable();
    if (!m_lookedForTray || available != m_hasTray) {
        // Said once at the start and again only when it changes, never with anything personal.
        if (available && m_lookedForTray) {
            m_log.info(QStringLiteral("a status area has appeared on this desktop; the panel "
                                      "opens from the status icon"));
        } else if (!available) {
            m_log.notice(QStringLiteral("this desktop has no status area for the icon; the panel "
                                        "opens as a window at the start and whenever the agent "
                                        "is started again"));
        }
    }
    m_lookedForTray = true;
    m_hasTray = available;
    return available;
}

} // namespace vuvo
