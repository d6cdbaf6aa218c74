#pragma once

#include <QString>

namespace vuvo::VersionText {

// The version shown to the user ("CFBundleShortVersionString", "0.0.0" when the build gives none).
QString version();
// The build number ("CFBundleVersion", "0" when the build gives none).
QString build();
// version + " (" + build + ")", as the settings and the version history show them.
QString versionAndBuild();

} // namespace vuvo::VersionText
