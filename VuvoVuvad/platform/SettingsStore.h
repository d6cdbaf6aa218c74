#pragma once

#include "VuvoVuvad/platform/DurableDefaults.h"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vuvo {

class SettingsWriter;

// The user-defaults store of the application: tern::Defaults over QSettings (an INI file on
// Linux). The values are read from the file once, when the store is made; from then on reads are
// answered from memory and writes change memory at once and go to a SettingsWriter, which owns
// the file on a thread of its own and syncs it to disk there, in the order of the writes. So
// neither a read nor a write waits for the disk. durable() (or flush(), which blocks) is how a
// caller learns that its writes are on disk, or raises the SettingsError of a write that could not
// be made. A write that could not be made is undone: once its failure is known, reads give what
// the file holds again (with the writes still on their way), and it never reaches the file later.
//
// The file keeps only text for integers and booleans, so typed reads convert what they find and
// give the same answer before and after a restart: an integer reads "42" as 42 but "abc" or
// "true" as absent; a boolean reads "true" and "false" only. Dates are stored as ISO 8601 UTC text
// with six fractional digits, which round-trips the microseconds of tern::Date exactly (a
// QDateTime keeps milliseconds only); a stored QDateTime is still read as a date. Data is stored
// as a byte array. A read of an absent key, or of a value of another kind, gives no value.
//
// Used on one thread (the main thread). A second store on the same file reads it as it is on disk
// when it is made, and does not see the first one's later writes.
class SettingsStore final : public DurableDefaults {
public:
    // The application's standard store: the native settings of the user, named after the
    // reverse-DNS application identifier ("com.example.Agent" → organisation "example.com",
    // application "Agent": $XDG_CONFIG_HOME/example.com/Agent.conf here, and the bundle's own
    // defaults domain where the native format is the platform's). The caller passes
    // Configuration::applicationIdentifier(); the platform layer does not depend on the app.
    static std::unique_ptr<SettingsStore> openStandard(const QString& applicationIdentifier);

    // An INI file at `filePath`, created on the first write.
    explicit SettingsStore(const QString& filePath);
    // Waits for the writes still on their way to the disk. A failure then is not raised: call
    // flush() first to hear of it.
    ~SettingsStore() override;

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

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

    // Also removes the keys below `key` ("key/…"), as QSettings does.
    void remove(const std::string& key) override;
    bool contains(const std::string& key) const override;

    Mark mark() const override { return m_lastWrite; }
    QCoro::Task<void> durable(Mark since = 0) override;
    // Blocks until every write made before the call has reached the disk or failed; raises
    // SettingsError as durable() does. For the end of the process, callers without an event loop
    // and the rare answer that cannot wait.
    void flush(Mark since = 0) override;

private:
    using Factory = std::function<std::unique_ptr<QSettings>()>;

    explicit SettingsStore(Factory factory);

    QVariant value(const std::string& key) const;
    void write(const std::string& key, std::optional<QVariant> value);
    // Takes back in memory the writes that failed since the last look.
    void catchUp() const;

    QString m_fileName;
    // What reads give: the file with the writes on their way. Brought back to the file by
    // catchUp() after a failure, also from a read.
    mutable std::map<QString, QVariant> m_values;
    mutable std::uint64_t m_failuresSeen = 0;
    // The number of the latest write handed to the writer; 0 before the first.
    std::uint64_t m_lastWrite = 0;
    std::unique_ptr<SettingsWriter> m_writer;
};

} // namespace vuvo
