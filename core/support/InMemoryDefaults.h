#pragma once

#include "core/support/Defaults.h"

#include <map>
#include <variant>

namespace tern {

// A Defaults store held in memory, with the same typed-read rules as the settings file: a read of
// another type than the one stored gives no value.
class InMemoryDefaults final : public Defaults {
public:
    using Value = std::variant<std::int64_t, bool, std::string, Date, Bytes>;

    std::optional<std::int64_t> integer(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::string> string(const std::string& key) const override;
    std::optional<Date> date(const std::string& key) const override;
    std::optional<Bytes> data(const std::string& key) const override;

    void setInteger(const std::string& key, std::int64_t value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void setDate(const std::string& key, Date value) override;
    void setData(const std::string& key, const Bytes& value) override;

    void remove(const std::string& key) override;
    bool contains(const std::string& key) const override;

    // The raw stored value, for tests that check what was written and in which type.
    const Value* find(const std::string& key) const;

private:
    template <typename T>
    std::optional<T> get(const std::string& key) const;

    std::map<std::string, Value> m_values;
};

} // namespace tern
