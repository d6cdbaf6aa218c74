#include "VuvoVuvad/log/Log.h"

namespace vuvo {

QString toString(LogLevel level) {
    switch (level) {
    case LogLevel::info:
        return QStringLiteral("info");
    case LogLevel::notice:
        return QStringLiteral("default");
    case LogLevel::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("default");
}

std::optional<LogLevel> logLevelFromString(QStringView text) {
    for (const LogLevel level : {LogLevel::info, LogLevel::notice, LogLevel::error}) {
        if (text == toString(level)) {
            return level;
        }
    }
    return std::nullopt;
}

Logger::Logger(LogSink& sink, QString category)
    : m_sink(&sink)
    , m_category(std::move(category)) {}

void Logger::info(const QString& message) const {
    m_sink->write(LogLevel::info, m_category, message);
}

void Logger::notice(const QString& message) const {
    m_sink->write(LogLevel::notice, m_category, message);
}

void Logger::error(const QString& message) const {
    m_sink->write(LogLevel::error, m_category, message);
}

} // namespace vuvo
