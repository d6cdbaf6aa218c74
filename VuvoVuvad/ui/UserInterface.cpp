#include "VuvoVuvad/ui/UserInterface.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/QtResourceBundle.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/activity/ActivityWindow.h"
#include "VuvoVuvad/ui/history/VersionHistoryWindow.h"
#include "VuvoVuvad/ui/panel/ContactsConsentDialog.h"
#include "VuvoVuvad/ui/panel/PanelView.h"
#include "VuvoVuvad/ui/settings/SettingsWindow.h"
#include "VuvoVuvad/ui/tray/StatusArea.h"
#include "VuvoVuvad/ui/update/UpdateWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"

namespace vuvo {

UserInterface::UserInterface(AppModel& model, QObject* parent)
    : QObject(parent)
    , m_windows(new WindowDirector(this))
    , m_statusArea(new StatusArea(
          model, *m_windows,
          {.panel = [this,
                     &model](QWidget* host) { return new PanelView(model, *m_windows, host); },
           .opened =
               [this] {
                   // Each showing probes the source again, then the card wall.
                   if (auto* view = qobject_cast<PanelView*>(m_statusArea->panel().content())) {
                       view->opened();
                   }
               },
           .trayAvailable = {}},
          this)) {
    defineWindows(model);
    // The update window, opened by a check the person asks for.
    UpdaterService& updater = model.updater();
    m_windows->define({QString::fromLatin1(UpdateWindow::identifier),
                       Configuration::displayName() + QStringLiteral(" Software Update"),
                       QSize(520, 380), QSize(440, 240),
                       [&updater] { return new UpdateWindow(updater); }});
    connect(&updater, &UpdaterService::updateInterfaceRequested, this,
            [this] { m_windows->open(QString::fromLatin1(UpdateWindow::identifier)); });
    // The contacts are read only after the person has answered our question.
    model.setConsentHook(ContactsConsentDialog::hookFor(model));
    m_statusArea->start();
}

void UserInterface::defineWindows(AppModel& model) {
    WindowDirector* const windows = m_windows;
    m_windows->define({QStringLiteral("settings"),
                       Configuration::displayName() + QStringLiteral(" Settings"),
                       SettingsWindow::designSize, SettingsWindow::designSize,
                       [&model, windows] { return new SettingsWindow(model, *windows); }});
    if (const LogStore* store = model.logStore()) {
        m_windows->define({QStringLiteral("activity-log"),
                           Configuration::displayName() + QStringLiteral(" Activity"),
                           ActivityWindow::defaultWindowSize, ActivityWindow::minimumWindowSize,
                           [store, &model] { return new ActivityWindow(*store, model.clock()); }});
    }
    // The change log is read when the window is built, as the bundle holds it.
    m_windows->define(
        {QStringLiteral("version-history"),
         Configuration::displayName() + QStringLiteral(" Version History"),
         VersionHistoryWindow::defaultWindowSize, QSize(),
         [] { return new VersionHistoryWindow(tern::VersionHistory::load(QtResourceBundle())); }});
}

UserInterface::~UserInterface() = default;

void UserInterface::bringForward() {
    m_statusArea->bringForward();
}

} // namespace vuvo
