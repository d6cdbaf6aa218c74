#include "VuvoVuvad/ui/VersionText.h"

#include "VuvoVuvad/config/Configuration.h"

namespace vuvo::VersionText {

QString version() {
    return Configuration::infoValue(QString(Configuration::Keys::shortVersion),
                                    QStringLiteral("0.0.0"));
}

QString build() {
    return Configuration::infoValue(QString(Configuration::Keys::buildVersion),
                                    QStringLiteral("0"));
}

QString versionAndBuild() {
    return version() + QStringLiteral(" (") + build() + u')';
}

} // namespace vuvo::VersionText
