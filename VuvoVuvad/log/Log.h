#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace vuvo {

// "info" for progress, "default" for notable state changes (pauses, retries), "error" for
// failures.
enum class LogLevel { info, notice, error };

// The level as log entries name it: "info", "default", "error".
QString toString(LogLevel level);
std::optional<LogLevel> logLevelFromString(QStringView text);

// Where log entries go: the LogStore in the application, a memory sink in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, const QString& category, const QString& message) = 0;
};

// One component's logger ("collector", "auth", "cardwall", "contacts", "lifecycle"). Messages are
// finished texts; never a message text, handle, token or email address.
class Logger {
public:
    Logger(LogSink& sink, QString category);

    void info(const QString& message) const;
    void notice(const QString& message) const; // the "default" level
    void error(const QString& message) const;

    const QString& category() const noexcept { return m_category; }

private:
    LogSink* m_sink;
    QString m_category;
};

} // namespace vuvo
