#pragma once

#include "core/support/Error.h"

#include <QStringList>
#include <string>

namespace vuvo {

// A reset could not remove everything of the agent: a keychain item, a file or a folder stayed.
// The description names what stayed and why; removed() lists what did go, so that the person
// still learns it.
class ResetError : public tern::Error {
public:
    ResetError(std::string description, QStringList removed)
        : Error(std::move(description))
        , m_removed(std::move(removed)) {}

    const QStringList& removed() const noexcept { return m_removed; }

private:
    QStringList m_removed;
};

} // namespace vuvo
