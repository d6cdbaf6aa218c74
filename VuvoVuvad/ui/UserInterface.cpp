#include "VuvoVuvad/ui/UserInterface.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/QtResourceBundle.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/activity/ActivityWindow.h"
#include "VuvoVuvad/ui/history/VersionHistoryWindow.h"
#include "VuvoVuvad/ui/settings/SettingsWindow.h"
#include "VuvoVuvad/ui/tray/StatusArea.h"
#include "VuvoVuvad/ui/update/UpdateWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"

#include <QCoro/QCoroTask>
#include <QLabel>

namespace vuvo {

namespace {

// Until the panel's own view is here: the agent's name and what stops collection, if anything.
QWidget* makeStandInPanel(AppModel& model, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setMargin(14);
    const auto show = [label, &model] {
        label->setText(Configuration::displayName() + u'\n' +
                       model.blockedReason().value_or(QStringLiteral("Collecting.")));
    };
    QObject::connect(&model, &AppModel::changed, label, show);
    show();
    return label;
}

// What opening the panel sets off: the permissions probed again, then the card wall's.
QCoro::Task<void> refreshOnOpening(AppModel& model) {
    co_await model.refreshPermissions();
    co_await model.menuOpened();
}

} // namespace

UserInterface::UserInterface(AppModel& model, QObject* parent)
    : QObject(parent)
    , m_windows(new WindowDirector(this))
    , m_statusArea(new StatusArea(
          model, *m_windows,
          {.panel = [&model](QWidget* host) { return makeStandInPanel(model, host); },
           .opened = [&model] { refreshOnOpening(model); },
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
