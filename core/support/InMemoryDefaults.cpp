#include "core/support/InMemoryDefaults.h"

namespace tern {

template <typename T>
std::optional<T> InMemoryDefaults::get(const std::string& key) const {
    const auto it = m_values.find(key);
    if (it == m_values.end()) {
        return std::nullopt;
    }
    if (const T* value = std::get_if<T>(&it->second)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::int64_t> InMemoryDefaults::integer(const std::string& key) const {
    return get<std::int64_t>(key);
}

std::optional<bool> InMemoryDefaults::boolean(const std::string& key) const {
    return get<bool>(key);
}

std::optional<std::string> InMemoryDefaults::string(const std::string& key) const {
    return get<std::string>(key);
}

std::optional<Date> InMemoryDefaults::date(const std::string& key) const {
    return get<Date>(key);
}

std::optional<Bytes> InMemoryDefaults::data(const std::string& key) const {
    return get<Bytes>(key);
}

void InMemoryDefaults::setInteger(const std::string& key, std::int64_t value) {
    m_values.insert_or_assign(key, Value{value});
}

void InMemoryDefaults::setBoolean(const std::string& key, bool value) {
    m_values.insert_or_assign(key, Value{value});
}

void InMemoryDefaults::setString(const std::string& key, const std::string& value) {
    m_values.insert_or_assign(key, Value{value});
}

void InMemoryDefaults::setDate(const std::string& key, Date value) {
    m_values.insert_or_assign(key, Value{value});
}

void InMemoryDefaults::setData(const std::string& key, const Bytes& value) {
    m_values.insert_or_assign(key, Value{value});
}

void InMemoryDefaults::remove(const std::string& key) {
    m_values.erase(key);
}

bool InMemoryDefaults::contains(const std::string& key) const {
    return m_values.contains(key);
}

const InMemoryDefaults::Value* InMemoryDefaults::find(const std::string& key) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : &it->second;
}

} // namespace tern
