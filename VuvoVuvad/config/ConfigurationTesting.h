#pragma once

#include "VuvoVuvad/config/InfoDictionary.h"

#include <QString>

// Seams for tests of the configuration; the application itself never uses them.
namespace vuvo::Configuration {

// While it lives, infoValue() reads this dictionary instead of the one compiled into the build.
// Overrides nest; each restores the one it replaced. Create and destroy them on one thread, with
// no other thread reading the configuration at that moment.
class InfoDictionaryOverride {
public:
    explicit InfoDictionaryOverride(InfoDictionary dictionary);
    ~InfoDictionaryOverride();

    InfoDictionaryOverride(const InfoDictionaryOverride&) = delete;
    InfoDictionaryOverride& operator=(const InfoDictionaryOverride&) = delete;

private:
    InfoDictionary m_dictionary;
    const InfoDictionary* m_previous;
};

// What apiBaseURL(), webBaseURL() and applicationIdentifier() compute on first use, computed
// afresh from the current dictionary.
QString uncachedAPIBaseURL();
QString uncachedWebBaseURL();
QString uncachedApplicationIdentifier();

// The build settings used when the dictionary has no usable host or identifier.
QString productionAPIHost();
QString productionWebHost();
QString defaultApplicationIdentifier();

} // namespace vuvo::Configuration
