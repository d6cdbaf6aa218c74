#include "core/sources/SourceTexts.h"

#include "core/sources/SourceError.h"

namespace tern {

namespace {

// A sentence around one path: before + path + after.
struct PathSentence {
    std::string_view before;
    std::string_view after;

    std::string with(std::string_view path) const {
        std::string text;
        text.reserve(before.size() + path.size() + after.size());
        text.append(before).append(path).append(after);
        return text;
    }
};

// The home platform's Full Disk Access prompt.
constexpr std::string_view fullDiskAccessTitle = "Full Disk Access needed";
constexpr std::string_view fullDiskAccessBody =
    "macOS keeps Messages behind Full Disk Access. Grant it in System Settings, then relaunch.";

} // namespace

// What differs between the platforms.
struct SourceTexts::Column {
    std::string_view blockedReason;
    std::string_view promptTitle;
    std::string_view promptBody;
    PathSentence permissionDenied;
    PathSentence noDefaultDatabase;
    // The database prompt when access is what is missing.
    Prompt accessPrompt;
    DatabaseControls databaseControls;
    ContactsPrompt contactsPrompt;
};

const SourceTexts& SourceTexts::of(Platform platform) noexcept {
    // The one table: the home platform's sentences word for word, and this desktop's beside
    // them.
    static const Column macOSColumn{
        .blockedReason = "Full Disk Access is required to read Messages.",
        .promptTitle = fullDiskAccessTitle,
        .promptBody = fullDiskAccessBody,
        .permissionDenied = {"Full Disk Access is required to read ", ""},
        .noDefaultDatabase = {"Messages database not found at ", ""},
        .accessPrompt = {fullDiskAccessTitle, fullDiskAccessBody},
        .databaseControls =
            {
                .chooseDatabase = "",
                .chooseBackup = "",
                .chooseDevice = "",
                .recheck = "Re-check",
                .settings = "Open System Settings",
                .settingsLink = "x-apple.systempreferences:com.apple.preference.security?"
                                "Privacy_AllFiles",
            },
        .contactsPrompt =
            {
                .title = "Contacts access needed",
                .body = "Your contacts link phone numbers to the people your assistant already "
                        "knows. Without it, almost no conversations can be matched.",
                .debuggerNote = "Running under the Xcode debugger \u2014 macOS will not show "
                                "permission prompts. Quit this run and open the app from Finder.",
                .allow = "Allow access\u2026",
                .deniedHint = "Already granted it in System Settings? Vuvo Vuvad only sees the "
                              "change after a restart.",
                .askAgain = "",
                .openContactsFolder = "",
                .openBackupFolder = "",
                .settings = "Open System Settings",
                .settingsLink = "x-apple.systempreferences:com.apple.preference.security?"
                                "Privacy_Contacts",
                .relaunch = "Quit & Reopen",
            },
    };
    static const Column linuxColumn{
        .blockedReason = "No Messages database to read: choose a copy of a Mac's Messages "
                         "database or an iPhone backup.",
        .promptTitle = "Messages database needed",
        .promptBody = "This computer has no Messages database of its own. Choose a copy of a "
                      "Mac's (chat.db, with its -wal and -shm files) or an unencrypted iPhone "
                      "backup folder.",
        .permissionDenied = {"Permission denied reading ",
                             ": give this user read access to it, or choose another source."},
        .noDefaultDatabase = {"No Messages database at ",
                              ", and no other source is chosen: choose a copy of a Mac's "
                              "Messages database or an iPhone backup folder."},
        .accessPrompt = {"Messages database not readable",
                         "This user may not read the chosen database or backup. Give it read "
                         "access, or choose another copy."},
        .databaseControls =
            {
                .chooseDatabase = "Choose Messages database\u2026",
                .chooseBackup = "Choose iPhone backup\u2026",
                .chooseDevice = "Read this iPhone",
                .recheck = "Re-check",
                .settings = "",
                .settingsLink = "",
            },
        .contactsPrompt =
            {
                .title = "Contacts access needed",
                .body = "Your contacts (the vCards in the contacts folder, and the address book "
                        "of the iPhone backup the messages come from) link phone numbers to the "
                        "people your assistant already knows. Without them, almost no "
                        "conversations can be matched.",
                .debuggerNote = "",
                .allow = "Allow access\u2026",
                .deniedHint = "You chose not to allow it, so no contact is read. You can be "
                              "asked again.",
                .askAgain = "Ask again\u2026",
                .openContactsFolder = "Open contacts folder",
                .openBackupFolder = "Open backup folder",
                .settings = "",
                .settingsLink = "",
                .relaunch = "",
            },
    };
    static const SourceTexts macOSTexts(Platform::macOS, macOSColumn);
    static const SourceTexts linuxTexts(Platform::linuxDesktop, linuxColumn);
    return platform == Platform::macOS ? macOSTexts : linuxTexts;
}

const SourceTexts& SourceTexts::current() noexcept {
#if defined(__APPLE__)
    return of(Platform::macOS);
#else
    return of(Platform::linuxDesktop);
#endif
}

std::string_view SourceTexts::blockedReason() const noexcept {
    return m_column.blockedReason;
}
std::string SourceTexts::blockedReason(const SourceError& problem) const {
    const bool looksLikeNoAccess = problem.kind() == SourceError::Kind::permissionDenied ||
                                   problem.kind() == SourceError::Kind::noDefaultDatabase;
    if (m_platform == Platform::macOS && looksLikeNoAccess) {
        return std::string(m_column.blockedReason);
    }
    return problem.description();
}

std::string_view SourceTexts::promptTitle() const noexcept {
    return m_column.promptTitle;
}
std::string_view SourceTexts::promptBody() const noexcept {
    return m_column.promptBody;
}

SourceTexts::Prompt SourceTexts::databasePrompt(Need need) const noexcept {
    switch (need) {
    case Need::source:
        // On the home platform a database that seems absent is one behind Full Disk Access.
        return m_platform == Platform::macOS ? m_column.accessPrompt
                                             : Prompt{m_column.promptTitle, m_column.promptBody};
    case Need::access:
        return m_column.accessPrompt;
    case Need::device:
        return {"Choose the iPhone to read",
                "The chosen folder holds the backups of several devices. Pick the one whose "
                "messages are to be read."};
    case Need::unencryptedBackup:
        return {"Unencrypted backup needed",
                "This backup is encrypted, so its messages cannot be read. Choose an unencrypted "
                "backup."};
    case Need::finishedBackup:
        return {"Backup still being written",
                "The backup is read at the first scan after it has finished. There is nothing to "
                "do meanwhile."};
    }
    return {m_column.promptTitle, m_column.promptBody};
}

const SourceTexts::DatabaseControls& SourceTexts::databaseControls() const noexcept {
    return m_column.databaseControls;
}

const SourceTexts::ContactsPrompt& SourceTexts::contactsPrompt() const noexcept {
    return m_column.contactsPrompt;
}

std::string SourceTexts::permissionDenied(std::string_view path) const {
    return m_column.permissionDenied.with(path);
}

std::string SourceTexts::noDefaultDatabase(std::string_view path) const {
    return m_column.noDefaultDatabase.with(path);
}

// The snapshot has said this since the first release; a chosen path that is not there says the
// same on both platforms.
std::string SourceTexts::sourceMissing(std::string_view path) const {
    return PathSentence{"Messages database not found at ", ""}.with(path);
}

std::string SourceTexts::sourceUnreadable(std::string_view path, std::string_view cause) const {
    return PathSentence{"Cannot read ", ": "}.with(path).append(cause);
}

std::string SourceTexts::notADatabase(std::string_view path) const {
    return PathSentence{"", " is not a Messages database (it is not an SQLite file): choose "
                            "chat.db or sms.db, or an iPhone backup folder."}
        .with(path);
}

std::string SourceTexts::notABackup(std::string_view path) const {
    return PathSentence{"The folder ", " is not an iPhone backup: it holds no Manifest.db, and "
                                       "none of its folders is a backup."}
        .with(path);
}

std::string SourceTexts::tooManyEntries(std::string_view path, std::size_t limit) const {
    return PathSentence{"The folder ", " is not an iPhone backup (it holds no Manifest.db), and "
                                       "with more than "}
        .with(path)
        .append(std::to_string(limit))
        .append(" entries it is no folder of backups either.");
}

std::string SourceTexts::backupEncrypted(std::string_view path) const {
    return PathSentence{"This iPhone backup is encrypted, so its messages cannot be read (",
                        "). Make an unencrypted one: turn encryption off with `idevicebackup2 "
                        "encryption off PASSWORD`, back up again with `idevicebackup2 backup "
                        "--full DIR`, and choose that backup."}
        .with(path);
}

std::string SourceTexts::backupInProgress(std::string_view path) const {
    return PathSentence{"The iPhone backup at ", " is still being written; it is read at the "
                                                 "first scan after it has finished."}
        .with(path);
}

std::string SourceTexts::backupDamaged(std::string_view path, std::string_view problem) const {
    return PathSentence{"The iPhone backup at ", " cannot be used: "}
        .with(path)
        .append(problem)
        .append(".");
}

std::string SourceTexts::messagesNotInBackup(std::string_view path) const {
    return PathSentence{"The iPhone backup at ", " holds no Messages database: its Manifest.db "
                                                 "lists no Library/SMS/sms.db."}
        .with(path);
}

std::string SourceTexts::backupFileUnusable(std::string_view path, std::string_view file,
                                            std::string_view problem) const {
    return PathSentence{"The iPhone backup at ", " lists its Messages database as "}
        .with(path)
        .append(file)
        .append(", but that file ")
        .append(problem)
        .append(".");
}

std::string SourceTexts::severalDevices(std::string_view path, std::size_t count) const {
    return PathSentence{"The folder ", " holds the backups of "}
        .with(path)
        .append(std::to_string(count))
        .append(" devices: choose one of them.");
}

std::string SourceTexts::deviceNotFound(std::string_view path) const {
    return PathSentence{"No backup in ", " is of the chosen device."}.with(path);
}

std::string SourceTexts::deviceAmbiguous(std::string_view path, std::size_t count) const {
    return PathSentence{"The folder ", " holds "}
        .with(path)
        .append(std::to_string(count))
        .append(" backups of devices with the chosen name: choose one by its folder name.");
}

} // namespace tern
