#pragma once

#include <QString>

namespace vuvo {

// Starts the agent when the user logs in. Each system keeps its own kind of entry;
// Platform::makeLoginItem() builds this system's.
//
// Callers treat the switch as best effort, so nothing here throws: failures answer false.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Puts the entry in place. False when it cannot be written.
    virtual bool registerLoginItem() = 0;
    // Removes the entry; an entry that is not there counts as removed.
    virtual bool unregisterLoginItem() = 0;
    virtual bool isRegistered() const = 0;
    // Where the entry lives, as a person would look for it (a file path); empty when the system
    // keeps it elsewhere.
    virtual QString location() const { return {}; }
};

} // namespace vuvo
