#pragma once

#include <QByteArray>
#include <QString>

// Reaches the real Secret Service of the session bus that with-secret-service.sh provides around
// the agent's keychain items, the way other programs and the user can: items the agent itself
// would never write, a look at how many items stand behind one of its keys, and locking the
// keyring.
namespace vuvo::testing {

// Stores `bytes` under the agent's item `key` of `service` through QtKeychain's binary-data
// interface (the Secret Service keeps them Base64-encoded and QtKeychain reads them back as these
// bytes). Fails the test when that did not work.
void writeRawKeychainItem(const QString& service, const QString& key, const QByteArray& bytes);

// How many Secret Service items stand behind the agent's item `key` of `service`, locked ones
// included; -1 when the Secret Service could not be asked.
int keychainItemCount(const QString& service, const QString& key);

// Locks and unlocks the keyring behind the default collection (gnome-keyring: unlocking with the
// test keyring's password, without a prompt). False, with a test failure, when it did not work.
bool lockKeychain();
bool unlockKeychain();

} // namespace vuvo::testing
