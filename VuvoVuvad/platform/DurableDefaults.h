#pragma once

#include "core/support/Defaults.h"

#include <QCoro/QCoroTask>
#include <cstdint>

namespace vuvo {

// The user defaults as the application keeps them: reads and writes answer at once on the
// calling thread (the main thread), and the writes reach the disk behind it, in the order they
// were made. A caller that must not go on before its writes are safe on disk (the scan, before it
// reads the next batch) awaits durable().
//
// A write that could not be made is undone: once that is known, reads give what the file holds
// again. Its failure is told to one wait: the first that covers it and was not given a mark past
// it.
class DurableDefaults : public tern::Defaults {
public:
    // The writes made so far. A wait given a mark is told only of failures of later writes, so
    // that a caller hears of its own writes and not of another's.
    using Mark = std::uint64_t;

    virtual Mark mark() const = 0;

    // Completes once every write and removal made before the call has reached the disk or failed.
    // Throws SettingsError naming the earliest write after `since` that could not be made and of
    // which no earlier wait has been told.
    virtual QCoro::Task<void> durable(Mark since = 0) = 0;
    // The same, blocking the calling thread. Only for a caller that must answer at once whether
    // its write was kept (a user's choice, answered on the spot); everything else awaits.
    virtual void flush(Mark since = 0) = 0;
};

} // namespace vuvo
