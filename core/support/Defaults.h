#pragma once

#include "core/support/Bytes.h"
#include "core/support/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tern {

// The key-value store that persists the agent's settings and cursors ("user defaults"). The
// application puts its settings file behind it; tests use InMemoryDefaults.
//
// A typed read of a key that is absent, or that holds a value that does not convert to the asked
// type, gives no value: absent stays absent and is never read as 0, false or "".
class Defaults {
public:
    virtual ~Defaults() = default;

    virtual std::optional<std::int64_t> integer(const std::string& key) const = 0;
    virtual std::optional<bool> boolean(const std::string& key) const = 0;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual std::optional<Date> date(const std::string& key) const = 0;
    virtual std::optional<Bytes> data(const std::string& key) const = 0;

    virtual void setInteger(const std::string& key, std::int64_t value) = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setDate(const std::string& key, Date value) = 0;
    virtual void setData(const std::string& key, const Bytes& value) = 0;

    virtual void remove(const std::string& key) = 0;
    virtual bool contains(const std::string& key) const = 0;
};

} // namespace tern
