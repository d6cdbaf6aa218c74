#pragma once

#include "VuvoVuvad/contacts/AddressBook.h"

#include <QCoro/QCoroTask>
#include <functional>

namespace tern {
class Defaults;
}

namespace vuvo {

// The application's own consent to read the address book folder: asked once, through a hook the
// application provides (the tray shows a dialog), and kept in the settings store under
// "contacts.authorization" as "notDetermined", "denied" or "authorized". There is no system-wide
// permission for a folder of vCards, so this consent stands in for it.
class ContactsAuthorization {
public:
    // Asks the user and resolves to the answer. Called on the main thread.
    using ConsentHook = std::function<QCoro::Task<bool>()>;

    static constexpr const char* key = "contacts.authorization";

    explicit ContactsAuthorization(tern::Defaults& settings, ConsentHook hook = {});

    void setConsentHook(ConsentHook hook);

    // The stored consent, read afresh: "authorized" → authorized, "denied" → denied; absent,
    // "notDetermined" or any other text → notDetermined, so that the user is asked again.
    AddressBook::Status status() const;

    // A recorded answer is returned without asking. Otherwise the hook is asked and its answer
    // stored; without a hook the answer is false and nothing is stored. Raises what the hook
    // raises (nothing is stored then). The answer reaches the disk behind the caller, as every
    // setting does.
    QCoro::Task<bool> request();

private:
    tern::Defaults& m_settings;
    ConsentHook m_hook;
};

} // namespace vuvo
