#include "VuvoVuvad/contacts/ContactsAuthorization.h"

#include "core/support/Defaults.h"

#include <utility>

namespace vuvo {

namespace {

// "notDetermined" is never written: it reads the same as no answer at all.
constexpr const char* deniedText = "denied";
constexpr const char* authorizedText = "authorized";

} // namespace

ContactsAuthorization::ContactsAuthorization(tern::Defaults& settings, ConsentHook hook)
    : m_settings(settings)
    , m_hook(std::move(hook)) {}

void ContactsAuthorization::setConsentHook(ConsentHook hook) {
    m_hook = std::move(hook);
}

AddressBook::Status ContactsAuthorization::status() const {
    const auto stored = m_settings.string(key);
    if (stored == authorizedText) {
        return AddressBook::Status::authorized;
    }
    if (stored == deniedText) {
        return AddressBook::Status::denied;
    }
    return AddressBook::Status::notDetermined;
}

QCoro::Task<bool> ContactsAuthorization::request() {
    switch (status()) {
    case AddressBook::Status::authorized:
        co_return true;
    case AddressBook::Status::denied:
        co_return false;
    default:
        break;
    }
    if (!m_hook) {
        co_return false;
    }
    // The copy lives in this frame, so the hook may be replaced while the user thinks.
    const ConsentHook hook = m_hook;
    const bool granted = co_await hook();
    m_settings.setString(key, granted ? authorizedText : deniedText);
    co_return granted;
}

} // namespace vuvo
