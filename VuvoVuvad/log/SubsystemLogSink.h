#pragma once

#include "VuvoVuvad/log/Log.h"

#include <QString>

namespace vuvo {

class LogStore;

// Logs into the application's log store under a subsystem of its own, for an embedded component
// that logs as itself (the updater) while sharing this run's log file. The store must outlive the
// sink; safe to write from any thread, as the store is.
class SubsystemLogSink final : public LogSink {
public:
    SubsystemLogSink(LogStore& store, QString subsystem);

    void write(LogLevel level, const QString& category, const QString& message) override;

    const QString& subsystem() const noexcept { return m_subsystem; }

private:
    LogStore* m_store;
    QString m_subsystem;
};

} // namespace vuvo
