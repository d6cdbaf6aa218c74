// The platform services on Linux: the freedesktop back ends.

#include "VuvoVuvad/platform/Browser.h"
#include "VuvoVuvad/platform/Platform.h"
#include "VuvoVuvad/platform/linux/AutostartLoginItem.h"
#include "VuvoVuvad/platform/linux/FreedesktopNotifier.h"
#include "VuvoVuvad/platform/linux/LogindWakeMonitor.h"
#include "VuvoVuvad/platform/linux/PortalReduceMotion.h"
#include "VuvoVuvad/platform/linux/XdgBrowser.h"

namespace vuvo {

std::unique_ptr<LoginItem> Platform::makeLoginItem() {
    return std::make_unique<AutostartLoginItem>();
}

std::unique_ptr<WakeMonitor> Platform::makeWakeMonitor() {
    return std::make_unique<LogindWakeMonitor>();
}

std::unique_ptr<ReduceMotion> Platform::makeReduceMotion() {
    return std::make_unique<PortalReduceMotion>();
}

std::unique_ptr<Notifier> Platform::makeNotifier(LogSink& log) {
    return std::make_unique<FreedesktopNotifier>(log);
}

bool Browser::open(const QUrl& url) {
    return XdgBrowser::open(url);
}

bool Browser::openPrivately(const QUrl& url) {
    return XdgBrowser::openPrivately(url);
}

void Browser::closePrivatePages() {
    XdgBrowser::removePages();
}

} // namespace vuvo
