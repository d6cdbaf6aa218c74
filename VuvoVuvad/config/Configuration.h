#pragma once

#include <QLatin1StringView>
#include <QString>

// Build-time configuration: the information dictionary fixed by CMake cache variables of the same
// names ("API_HOST", "WEB_HOST", "FIREBASE_API_KEY", "CFBundleDisplayName",
// "CFBundleShortVersionString", "CFBundleVersion", the two update settings) and the application
// identifier.
namespace vuvo::Configuration {

// The keys of the information dictionary.
namespace Keys {
inline constexpr QLatin1StringView apiHost{"API_HOST"};
inline constexpr QLatin1StringView webHost{"WEB_HOST"};
inline constexpr QLatin1StringView firebaseAPIKey{"FIREBASE_API_KEY"};
inline constexpr QLatin1StringView displayName{"CFBundleDisplayName"};
inline constexpr QLatin1StringView shortVersion{"CFBundleShortVersionString"};
inline constexpr QLatin1StringView buildVersion{"CFBundleVersion"};
// The update feed's HTTPS address and the Ed25519 public key (base64) its entries are signed with.
inline constexpr QLatin1StringView updateFeedURL{"SUFeedURL"};
inline constexpr QLatin1StringView updateSigningPublicKey{"SUPublicEDKey"};
inline constexpr QLatin1StringView bundleIdentifier{"CFBundleIdentifier"};
} // namespace Keys

// The value for key, trimmed; the fallback when it is missing, empty after trimming, or still
// holds an unsubstituted "$(" build variable.
QString infoValue(const QString& key, const QString& fallback);

// "https://" + the API host / the web host; computed once, thread-safe.
QString apiBaseURL();
QString webBaseURL();

// The reverse-DNS application identifier: log subsystem, settings domain, keychain prefix.
QString applicationIdentifier();
// The name shown to the user: "CFBundleDisplayName", "Vuvo Vuvad" when the build gives none. Read
// afresh each call.
QString displayName();
// The abbreviated git commit the build was made from (hexadecimal), stamped at build time;
// "unknown" for a source tree that is not a git checkout.
QString sourceRevision();

} // namespace vuvo::Configuration
