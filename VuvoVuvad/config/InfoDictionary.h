#pragma once

#include <QHash>
#include <QString>

namespace vuvo {

// Build-time settings by name, as CMake wrote them into this build (InfoDictionary.cmake).
using InfoDictionary = QHash<QString, QString>;

// The information dictionary: every key of Configuration::Keys, with its configured value (empty
// when the build set none).
const InfoDictionary& builtInInfoDictionary();

// The fallbacks a release build overrides: "VUVO_PRODUCTION_API_HOST",
// "VUVO_PRODUCTION_WEB_HOST" and "VUVO_APPLICATION_IDENTIFIER".
const InfoDictionary& buildSettings();

// The abbreviated commit of the build's checkout, or "unknown" (SourceRevision.cmake).
const char* builtSourceRevision();

} // namespace vuvo
