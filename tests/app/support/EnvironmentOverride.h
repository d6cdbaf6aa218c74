#pragma once

#include <QByteArray>
#include <optional>

namespace vuvo::testing {

// Sets or unsets an environment variable for the life of the object and puts back what was there
// before, set or not, even when the test fails on the way out.
class EnvironmentOverride {
public:
    // `value` empty unsets the variable.
    EnvironmentOverride(const char* name, std::optional<QByteArray> value);
    ~EnvironmentOverride();

    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    void apply(const std::optional<QByteArray>& value) const;

    const char* m_name;
    std::optional<QByteArray> m_previous;
};

} // namespace vuvo::testing
