#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tern {

class SourceError;

// Every sentence about where the Messages database comes from, in one table, with the status
// panel's two prompts that ask for what collection needs (the database, and the contacts). The
// home platform's sentences (the Full Disk Access and System Settings ones) are kept word for
// word in the macOS column, so a macOS build shows them unchanged; the Linux column says what a
// person can do here instead, where a history arrives as a copy of a Mac's database or as an
// iPhone backup and the contacts are the application's own to ask for. Sentences that are the
// same everywhere are shared by both columns. An empty label is a control the platform does not
// have: the panel shows no button for it.
class SourceTexts {
public:
    enum class Platform { macOS, linuxDesktop };

    // The column of the platform this build runs on.
    static const SourceTexts& current() noexcept;
    static const SourceTexts& of(Platform platform) noexcept;

    // What the database prompt asks for: what the message source lacks.
    enum class Need { source, access, device, unencryptedBackup, finishedBackup };

    // A prompt's title and its one explanatory line.
    struct Prompt {
        std::string_view title;
        std::string_view body;
    };

    // The labels of the database prompt's controls.
    struct DatabaseControls {
        std::string_view chooseDatabase; // opens a file dialog for a Messages database
        std::string_view chooseBackup;   // opens a folder dialog for an iPhone backup
        std::string_view chooseDevice;   // reads the device picked among a folder's backups
        std::string_view recheck;        // probes the source again
        std::string_view settings;       // opens settingsLink
        std::string_view settingsLink;   // the system's settings pane for this permission
    };

    // The contacts prompt.
    struct ContactsPrompt {
        std::string_view title;
        std::string_view body;
        // Shown instead of every control while a debugger keeps the system from asking.
        std::string_view debuggerNote;
        // While nobody has answered yet.
        std::string_view allow;
        // After a refusal.
        std::string_view deniedHint;
        std::string_view askAgain;
        std::string_view openContactsFolder;
        std::string_view openBackupFolder;
        std::string_view settings;
        std::string_view settingsLink;
        std::string_view relaunch;
    };

    Platform platform() const noexcept { return m_platform; }

    // Why collection waits while no readable database is found.
    std::string_view blockedReason() const noexcept;
    // Why collection waits while the source gives `problem`. On macOS a database at its usual
    // place that cannot be read, or seems absent, is what a missing Full Disk Access looks like,
    // and the home platform says so in its one sentence above; everything else, and everything
    // on Linux, is the problem's own sentence, which says what is wrong and what to do.
    std::string blockedReason(const SourceError& problem) const;
    // The prompt that asks for access (macOS) or for a source (Linux): a title and one line.
    std::string_view promptTitle() const noexcept;
    std::string_view promptBody() const noexcept;
    // The database prompt for what is missing.
    Prompt databasePrompt(Need need) const noexcept;
    const DatabaseControls& databaseControls() const noexcept;
    const ContactsPrompt& contactsPrompt() const noexcept;

    // The database, or a folder on its way, may not be read by this process.
    std::string permissionDenied(std::string_view path) const;
    // Nothing at the default path, and no other source chosen.
    std::string noDefaultDatabase(std::string_view path) const;

    // Shared by both platforms.
    std::string sourceMissing(std::string_view path) const;
    // `cause` is a finished sentence ("Too many levels of symbolic links.").
    std::string sourceUnreadable(std::string_view path, std::string_view cause) const;
    std::string notADatabase(std::string_view path) const;
    std::string notABackup(std::string_view path) const;
    std::string tooManyEntries(std::string_view path, std::size_t limit) const;
    std::string backupEncrypted(std::string_view path) const;
    std::string backupInProgress(std::string_view path) const;
    // `problem` completes "cannot be used: …" without its full stop ("its Manifest.plist is not
    // a dictionary").
    std::string backupDamaged(std::string_view path, std::string_view problem) const;
    std::string messagesNotInBackup(std::string_view path) const;
    // `file` is the listed file's place inside the backup; `problem` completes "but that file …"
    // without its full stop ("is missing").
    std::string backupFileUnusable(std::string_view path, std::string_view file,
                                   std::string_view problem) const;
    std::string severalDevices(std::string_view path, std::size_t count) const;
    std::string deviceNotFound(std::string_view path) const;
    std::string deviceAmbiguous(std::string_view path, std::size_t count) const;

private:
    struct Column;
    SourceTexts(Platform platform, const Column& column) noexcept
        : m_platform(platform)
        , m_column(column) {}

    Platform m_platform;
    const Column& m_column;
};

} // namespace tern
