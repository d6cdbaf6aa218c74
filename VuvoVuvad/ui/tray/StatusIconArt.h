#pragma once

#include "VuvoVuvad/app/AppModel.h"

#include <QIcon>
#include <QString>
#include <QStringList>
#include <functional>

namespace vuvo {

// The image the status icon shows for each of the model's icon states. The two brand images are
// the agent's own mark; the other three come from the desktop's icon theme, so that they look like
// the rest of the panel, with drawings of our own behind them for themes that lack them.
namespace StatusIconArt {

struct Image {
    // Freedesktop icon names to try in order; empty for the brand images.
    QStringList themeNames;
    // The bundled drawing: the image itself, or the one used when the theme has none of the names.
    QString resource;
};

// Which image stands for the state.
Image imageFor(AppModel::StatusIcon icon);

// Whether the desktop's icon theme has an icon of that name.
using ThemeLookup = std::function<bool(const QString& name)>;

// The first of the state's theme names the lookup finds; empty when it finds none (or the state
// has its own drawing only).
QString themeNameFor(AppModel::StatusIcon icon, const ThemeLookup& themeHas);

// The icon for the state: the first theme icon the lookup finds, else the bundled drawing. The
// icon's name() is the theme name it came from (empty for a bundled drawing), which a
// StatusNotifierItem host resolves in its own theme.
QIcon icon(AppModel::StatusIcon icon, const ThemeLookup& themeHas);

// The same, with the desktop's theme.
QIcon icon(AppModel::StatusIcon icon);

// The sizes the artwork is drawn to read at, in device-independent pixels.
inline constexpr int legibleSizes[] = {16, 22, 24, 32};

} // namespace StatusIconArt

} // namespace vuvo
