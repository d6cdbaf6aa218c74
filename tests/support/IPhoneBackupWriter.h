#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tern::testing {

// Lays out a folder as `idevicebackup2 backup` leaves an iPhone backup: Info.plist (XML),
// Status.plist and Manifest.plist (binary), Manifest.db with its Files table, and the Messages
// database stored under its hashed name in a folder named after the hash's first two digits. The
// folder's name is the device's identifier. Every name, number and identifier in it is fake.
class IPhoneBackupWriter {
public:
    enum class Status {
        finished,
        // No Status.plist: the device has not finished sending the backup.
        missing,
        // Status.plist says the backup is still being written.
        unfinished,
    };

    struct Options {
        std::string deviceName = "Test iPhone";
        // When the backup was made, in seconds since 1970.
        std::int64_t backupUnixSeconds = 1'700'000'000;
        // Manifest.plist says the backup is encrypted (the files themselves are left readable,
        // so that only the flag can keep a reader out).
        bool encrypted = false;
        Status status = Status::finished;
        // Manifest.db lists the Messages database (and its side files when there are any).
        bool listMessages = true;
        // An address book database (AddressBook.sqlitedb) to store and list in HomeDomain; none:
        // the backup has no address book.
        std::optional<std::filesystem::path> addressBook;
        // The property lists name this serial number and phone number, which no listing may show.
        std::string serialNumber = "F2LXQ0000FAK";
        std::string phoneNumber = "+1 (555) 010-0199";
    };

    // Writes the backup into `folder`, storing a copy of the database at `database` with its -wal
    // and -shm files when present; `database` may already be the stored path. Writing again
    // into the same folder replaces everything, as a new backup of the same phone does. Throws
    // std::runtime_error.
    static void write(const std::filesystem::path& folder, const std::filesystem::path& database,
                      const Options& options);
    static void write(const std::filesystem::path& folder, const std::filesystem::path& database) {
        write(folder, database, Options{});
    }

    // The id a backup stores a file under: the SHA-1 of domain + "-" + relativePath as 40
    // lower-case hexadecimal digits.
    static std::string fileID(std::string_view domain, std::string_view relativePath);
    // folder / first two digits of the id / id.
    static std::filesystem::path storedPath(const std::filesystem::path& folder,
                                            std::string_view domain, std::string_view relativePath);
    // Where the Messages database (HomeDomain, Library/SMS/sms.db) is stored.
    static std::filesystem::path messagesPath(const std::filesystem::path& folder);
    // Where the address book (HomeDomain, Library/AddressBook/AddressBook.sqlitedb) is stored.
    static std::filesystem::path addressBookPath(const std::filesystem::path& folder);
};

} // namespace tern::testing
