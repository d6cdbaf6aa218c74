#include "VuvoVuvad/log/SubsystemLogSink.h"

#include "VuvoVuvad/log/LogStore.h"

#include <utility>

namespace vuvo {

SubsystemLogSink::SubsystemLogSink(LogStore& store, QString subsystem)
    : m_store(&store)
    , m_subsystem(std::move(subsystem)) {}

void SubsystemLogSink::write(LogLevel level, const QString& category, const QString& message) {
    m_store->write(level, m_subsystem, category, message);
}

} // namespace vuvo
