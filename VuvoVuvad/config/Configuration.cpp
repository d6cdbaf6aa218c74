#include "VuvoVuvad/config/Configuration.h"

#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/config/InfoDictionary.h"

#include <atomic>
#include <utility>

namespace vuvo::Configuration {

namespace {

// Set only by tests (InfoDictionaryOverride); the application always reads the built-in table.
std::atomic<const InfoDictionary*> g_override{nullptr};

const InfoDictionary& currentDictionary() {
    const InfoDictionary* replacement = g_override.load(std::memory_order_acquire);
    return replacement != nullptr ? *replacement : builtInInfoDictionary();
}

QString buildSetting(QLatin1StringView name) {
    return buildSettings().value(QString(name));
}

} // namespace

QString infoValue(const QString& key, const QString& fallback) {
    const InfoDictionary& dictionary = currentDictionary();
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd()) {
        return fallback;
    }
    // QString::trimmed() drops Unicode white space and line breaks at both ends.
    QString value = it->trimmed();
    // A "$(NAME)" left in the value is a build variable nobody substituted, not a setting.
    if (value.isEmpty() || value.contains(QStringLiteral("$("))) {
        return fallback;
    }
    return value;
}

QString apiBaseURL() {
    static const QString url = uncachedAPIBaseURL();
    return url;
}

QString webBaseURL() {
    static const QString url = uncachedWebBaseURL();
    return url;
}

QString applicationIdentifier() {
    static const QString identifier = uncachedApplicationIdentifier();
    return identifier;
}

QString displayName() {
    return infoValue(QString(Keys::displayName), QStringLiteral("Vuvo Vuvad"));
}

QString sourceRevision() {
    return QString::fromLatin1(builtSourceRevision());
}

InfoDictionaryOverride::InfoDictionaryOverride(InfoDictionary dictionary)
    : m_dictionary(std::move(dictionary))
    , m_previous(g_override.exchange(&m_dictionary, std::memory_order_acq_rel)) {}

InfoDictionaryOverride::~InfoDictionaryOverride() {
    g_override.store(m_previous, std::memory_order_release);
}

QString uncachedAPIBaseURL() {
    return QStringLiteral("https://") + infoValue(Keys::apiHost, productionAPIHost());
}

QString uncachedWebBaseURL() {
    return QStringLiteral("https://") + infoValue(Keys::webHost, productionWebHost());
}

QString uncachedApplicationIdentifier() {
    return infoValue(Keys::bundleIdentifier, defaultApplicationIdentifier());
}

QString productionAPIHost() {
    return buildSetting(QLatin1StringView("VUVO_PRODUCTION_API_HOST"));
}

QString productionWebHost() {
    return buildSetting(QLatin1StringView("VUVO_PRODUCTION_WEB_HOST"));
}

QString defaultApplicationIdentifier() {
    return buildSetting(QLatin1StringView("VUVO_APPLICATION_IDENTIFIER"));
}

} // namespace vuvo::Configuration
