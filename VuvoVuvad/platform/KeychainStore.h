#pragma once

#include "VuvoVuvad/platform/SecretStore.h"

#include <QString>

namespace vuvo {

// The system keychain as a SecretStore: generic-password items of one service, each addressed by
// the service and its key as the account name. Built on QtKeychain, which reaches the Secret
// Service over the session bus here (gnome-keyring, KeePassXC, KWallet) and the login keychain on
// macOS. The plaintext fallback of QtKeychain stays off: without a keychain service every
// operation fails with SecretStoreError and nothing is written anywhere else.
//
// Operations run on the main thread in the order they are started (QtKeychain queues its jobs).
class KeychainStore final : public SecretStore {
public:
    explicit KeychainStore(QString service);

    // The service of the agent's own items: the application identifier followed by ".session".
    static QString sessionService(const QString& applicationIdentifier);

    const QString& service() const noexcept { return m_service; }

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString m_service;
};

} // namespace vuvo
