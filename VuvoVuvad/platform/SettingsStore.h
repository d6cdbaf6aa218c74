#pragma once

#include "core/support/Defaults.h"

#include <QSettings>
#include <QString>
#include <functional>
#include <memory>

namespace vuvo {

// The user-defaults store of the application: tern::Defaults over QSettings (an INI file on
// Linux). Every write and removal is synced to disk before it returns and raises SettingsError
// when that failed; the change is then undone, so that reads give what the file holds.
//
// The file keeps only text for integers and booleans, so typed reads convert what they find and
// give the same answer before and after a restart: an integer reads "42" as 42 but "abc" or
// "true" as absent; a boolean reads "true" and "false" only. Dates are stored as ISO 8601 UTC text
// with six fractional digits, which round-trips the microseconds of tern::Date exactly (a
// QDateTime keeps milliseconds only); a stored QDateTime is still read as a date. Data is stored
// as a byte array. A read of an absent key, or of a value of another kind, gives no value.
//
// Used on one thread (the main thread).
class SettingsStore final : public tern::Defaults {
public:
    // The application's standard store: the native settings of the user, named after the
    // reverse-DNS application identifier ("com.example.Agent" → organisation "example.com",
    // application "Agent": $XDG_CONFIG_HOME/example.com/Agent.conf here, and the bundle's own
    // defaults domain where the native format is the platform's). The caller passes
    // Configuration::applicationIdentifier(); the platform layer does not depend on the app.
    static std::unique_ptr<SettingsStore> openStandard(const QString& applicationIdentifier);

    // An INI file at `filePath`, created on the first write.
    explicit SettingsStore(const QString& filePath);

    QString fileName() const;

    std::optional<std::int64_t> integer(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::string> string(const std::string& key) const override;
    std::optional<tern::Date> date(const std::string& key) const override;
    std::optional<tern::Bytes> data(const std::string& key) const override;

    void setInteger(const std::string& key, std::int64_t value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void setDate(const std::string& key, tern::Date value) override;
    void setData(const std::string& key, const tern::Bytes& value) override;

    void remove(const std::string& key) override;
    bool contains(const std::string& key) const override;

private:
    using Factory = std::function<std::unique_ptr<QSettings>()>;

    explicit SettingsStore(Factory factory);

    QVariant value(const std::string& key) const;
    void write(const std::string& key, const QVariant& value);
    // Syncs the change of `key`, whose value before it was `previous` (invalid: absent). When the
    // change did not reach the file, reads give `previous` again and SettingsError is raised.
    void syncOrThrow(const std::string& failurePrefix, const QString& key,
                     const QVariant& previous);

    Factory m_factory;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vuvo
