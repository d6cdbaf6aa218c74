#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <filesystem>

namespace vuvo {

class LoginItem;
class SecretStore;

// Takes the agent off this account of the machine: deletes every keychain item it keeps (the
// session and the items of older layouts), its settings file with the cursors and choices, its
// state folder (the logs), its runtime folder (the socket, the lock, sign-in pages), its cache
// folder, the private copies of the Messages database that runs left behind and the login item.
// The person's own files (the vCard folder, the chosen database, backups) are never touched.
//
// The running copy must have stopped first: it would write its settings and log again. Runs on the
// main thread; the keychain, the login item and their stores must outlive the task.
class AgentReset {
public:
    // Where the agent keeps its things; standard() gives this user's.
    struct Locations {
        // The settings file; its folder goes too once it is empty.
        QString settingsFile;
        // Every folder that belongs to the agent alone, removed with all it holds.
        QStringList folders;
        // Where the private copies of the database are made.
        std::filesystem::path temporaryDirectory;

        static Locations standard(const QString& applicationIdentifier);
    };

    AgentReset(SecretStore& keychain, QString keychainService, LoginItem& loginItem,
               Locations locations);

    // The keys of every keychain item the agent has ever written.
    static QStringList keychainKeys();

    // Removes everything, trying every part even after one failed. Returns one sentence per thing
    // removed, naming paths and the keychain service, never a secret; a thing that was not there
    // is not listed. Throws ResetError, after trying everything, when something stayed.
    QCoro::Task<QStringList> run();

private:
    QCoro::Task<void> removeKeychainItems(QStringList& removed, QStringList& failures);
    void removeSettings(QStringList& removed, QStringList& failures) const;
    void removeFolders(QStringList& removed, QStringList& failures) const;
    void removePrivateCopies(QStringList& removed) const;
    void removeLoginItem(QStringList& removed, QStringList& failures) const;

    SecretStore* m_keychain;
    QString m_keychainService;
    LoginItem* m_loginItem;
    Locations m_locations;
};

} // namespace vuvo
