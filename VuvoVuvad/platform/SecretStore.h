#pragma once

#include "core/support/Error.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace vuvo {

// A secret store could not carry out an operation: no keychain service on the session bus, a
// locked keyring, access refused. The description says which operation failed and why; it never
// holds a secret.
class SecretStoreError : public tern::Error {
public:
    using Error::Error;
};

// Small secrets kept as text under a key, within one service of the system's secret storage: the
// keychain in the application (KeychainStore), memory in tests (InMemorySecretStore).
//
// Used on the main thread. Operations are carried out in the order they were started, also when
// the caller does not wait for one to finish before starting the next; the store must outlive
// every operation it has started.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The text stored under `key`; nothing when there is no such item, or when the item does not
    // hold UTF-8 text (something this interface never writes: another program's, or damaged).
    // Throws SecretStoreError when the store cannot be read.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;

    // Stores `value` under `key`, replacing an earlier item, also one that does not hold text.
    // Throws SecretStoreError.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;

    // Deletes the item under `key`; a missing item is not an error. Throws SecretStoreError.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace vuvo
