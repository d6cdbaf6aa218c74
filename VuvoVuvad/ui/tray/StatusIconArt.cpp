#include "VuvoVuvad/ui/tray/StatusIconArt.h"

#include <QtGlobal>

// The drawings are in the library's own resources, which a static library must register before
// their first use (outside any namespace: the macro names a function of the global one).
static void registerStatusIconResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace vuvo::StatusIconArt {

Image imageFor(AppModel::StatusIcon icon) {
    // Only full-colour theme names: a symbolic icon ("-symbolic") is drawn dark for the host to
    // recolour, which an XEmbed tray never does, and it vanishes on a dark panel.
    switch (icon) {
    case AppModel::StatusIcon::brand:
        return {{}, QStringLiteral(":/vuvovuvad/status/brand.svg")};
    case AppModel::StatusIcon::brandAlert:
        return {{}, QStringLiteral(":/vuvovuvad/status/brand-alert.svg")};
    case AppModel::StatusIcon::attention:
        return {{QStringLiteral("dialog-warning")},
                QStringLiteral(":/vuvovuvad/status/attention.svg")};
    case AppModel::StatusIcon::scanning:
        return {{QStringLiteral("view-refresh"), QStringLiteral("emblem-synchronizing")},
                QStringLiteral(":/vuvovuvad/status/scanning.svg")};
    case AppModel::StatusIcon::paused:
        return {{QStringLiteral("media-playback-pause")},
                QStringLiteral(":/vuvovuvad/status/paused.svg")};
    }
    return {{}, QStringLiteral(":/vuvovuvad/status/brand.svg")};
}

QString themeNameFor(AppModel::StatusIcon state, const ThemeLookup& themeHas) {
    for (const QString& name : imageFor(state).themeNames) {
        if (themeHas && themeHas(name)) {
            return name;
        }
    }
    return {};
}

QIcon icon(AppModel::StatusIcon state, const ThemeLookup& themeHas) {
    registerStatusIconResources();
    const QString name = themeNameFor(state, themeHas);
    return name.isEmpty() ? QIcon(imageFor(state).resource) : QIcon::fromTheme(name);
}

QIcon icon(AppModel::StatusIcon state) {
    return icon(state, [](const QString& name) { return QIcon::hasThemeIcon(name); });
}

} // namespace vuvo::StatusIconArt
