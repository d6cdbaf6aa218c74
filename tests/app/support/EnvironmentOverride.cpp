#include "EnvironmentOverride.h"

#include <QtGlobal>

namespace vuvo::testing {

EnvironmentOverride::EnvironmentOverride(const char* name, std::optional<QByteArray> value)
    : m_name(name)
    , m_previous(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
    apply(value);
}

EnvironmentOverride::~EnvironmentOverride() {
    apply(m_previous);
}

void EnvironmentOverride::apply(const std::optional<QByteArray>& value) const {
    if (value) {
        qputenv(m_name, *value);
    } else {
        qunsetenv(m_name);
    }
}

} // namespace vuvo::testing
