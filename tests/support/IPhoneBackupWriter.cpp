#include "tests/support/IPhoneBackupWriter.h"

#include <plist/plist.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tern::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view homeDomain = "HomeDomain";
constexpr std::string_view smsPath = "Library/SMS/sms.db";
constexpr std::string_view addressBookFile = "Library/AddressBook/AddressBook.sqlitedb";
// Seconds from 1970 to 2001, where property list dates count from.
constexpr std::int64_t appleEpoch = 978307200;

struct PlistDeleter {
    void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

plist_t date(std::int64_t unixSeconds) {
    return plist_new_date(static_cast<std::int32_t>(unixSeconds - appleEpoch), 0);
}

void set(plist_t dict, const char* key, plist_t value) {
    plist_dict_set_item(dict, key, value);
}
void setString(plist_t dict, const char* key, const std::string& value) {
    set(dict, key, plist_new_string(value.c_str()));
}

void writeBytes(const fs::path& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

void writeBinary(const fs::path& path, plist_t root) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    if (bytes == nullptr) {
        throw std::runtime_error("could not encode " + path.string());
    }
    const std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(bytes, &plist_to_bin_free);
    writeBytes(path, bytes, length);
}

void writeXML(const fs::path& path, plist_t root) {
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    if (text == nullptr) {
        throw std::runtime_error("could not encode " + path.string());
    }
    const std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(text, &plist_to_xml_free);
    writeBytes(path, text, length);
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

void writeInfo(const fs::path& folder, const IPhoneBackupWriter::Options& options) {
    const std::string identifier = folder.filename().string();
    const Plist root(plist_new_dict());
    const plist_t dict = static_cast<plist_t>(root.get());
    setString(dict, "Build Version", "21E236");
    setString(dict, "Device Name", options.deviceName);
    setString(dict, "Display Name", options.deviceName);
    setString(dict, "GUID", "5A1E0C3B9D7F4E21A0B6C8D4E2F01234");
    setString(dict, "IMEI", "350000000000001");
    set(dict, "Last Backup Date", date(options.backupUnixSeconds));
    setString(dict, "Phone Number", options.phoneNumber);
    setString(dict, "Product Name", "iPhone 13");
    setString(dict, "Product Type", "iPhone14,5");
    setString(dict, "Product Version", "17.4.1");
    setString(dict, "Serial Number", options.serialNumber);
    setString(dict, "Target Identifier", identifier);
    setString(dict, "Target Type", "Device");
    setString(dict, "Unique Identifier", upper(identifier));
    const plist_t installed = plist_new_array();
    plist_array_append_item(installed, plist_new_string("com.example.notes"));
    set(dict, "Installed Applications", installed);
    writeXML(folder / "Info.plist", dict);
}

void writeStatus(const fs::path& folder, const IPhoneBackupWriter::Options& options) {
    const fs::path path = folder / "Status.plist";
    if (options.status == IPhoneBackupWriter::Status::missing) {
        fs::remove(path);
        return;
    }
    const Plist root(plist_new_dict());
    const plist_t dict = static_cast<plist_t>(root.get());
    setString(dict, "BackupState", "new");
    set(dict, "Date", date(options.backupUnixSeconds));
    set(dict, "IsFullBackup", plist_new_bool(1));
    setString(dict, "SnapshotState",
              options.status == IPhoneBackupWriter::Status::finished ? "finished" : "uploading");
    setString(dict, "UUID", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    setString(dict, "Version", "3.3");
    writeBinary(path, dict);
}

void writeManifestList(const fs::path& folder, const IPhoneBackupWriter::Options& options) {
    const Plist root(plist_new_dict());
    const plist_t dict = static_cast<plist_t>(root.get());
    set(dict, "Applications", plist_new_dict());
    const std::array<char, 48> keyBag{};
    set(dict, "BackupKeyBag", plist_new_data(keyBag.data(), keyBag.size()));
    set(dict, "Date", date(options.backupUnixSeconds));
    set(dict, "IsEncrypted", plist_new_bool(options.encrypted ? 1 : 0));
    const plist_t lockdown = plist_new_dict();
    setString(lockdown, "BuildVersion", "21E236");
    setString(lockdown, "DeviceName", options.deviceName);
    setString(lockdown, "ProductType", "iPhone14,5");
    setString(lockdown, "ProductVersion", "17.4.1");
    setString(lockdown, "SerialNumber", options.serialNumber);
    setString(lockdown, "UniqueDeviceID", folder.filename().string());
    set(dict, "Lockdown", lockdown);
    setString(dict, "SystemDomainsVersion", "24.0");
    setString(dict, "Version", "10.0");
    set(dict, "WasPasscodeSet", plist_new_bool(0));
    writeBinary(folder / "Manifest.plist", dict);
}

// The archived file description a Files row carries (an MBFile in a keyed archive).
std::vector<char> fileDescription(std::string_view relativePath, std::int64_t size, bool file) {
    const Plist root(plist_new_dict());
    const plist_t dict = static_cast<plist_t>(root.get());
    setString(dict, "$archiver", "NSKeyedArchiver");
    set(dict, "$version", plist_new_uint(100000));
    const plist_t top = plist_new_dict();
    set(top, "root", plist_new_uid(1));
    set(dict, "$top", top);
    const plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    const plist_t object = plist_new_dict();
    set(object, "$class", plist_new_uid(3));
    set(object, "RelativePath", plist_new_uid(2));
    set(object, "Size", plist_new_uint(static_cast<std::uint64_t>(size)));
    set(object, "Mode", plist_new_uint(file ? 0100644 : 040755));
    set(object, "Flags", plist_new_uint(0));
    plist_array_append_item(objects, object);
    plist_array_append_item(objects, plist_new_string(std::string(relativePath).c_str()));
    const plist_t classInfo = plist_new_dict();
    setString(classInfo, "$classname", "MBFile");
    const plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string("MBFile"));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    set(classInfo, "$classes", classes);
    plist_array_append_item(objects, classInfo);
    set(dict, "$objects", objects);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::vector<char> blob(bytes, bytes + length);
    plist_to_bin_free(bytes);
    return blob;
}

class ManifestDatabase {
public:
    explicit ManifestDatabase(const fs::path& path) {
        fs::remove(path);
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
            throw std::runtime_error("could not create " + path.string());
        }
        execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                "flags INTEGER, file BLOB);"
                "CREATE INDEX FilesDomainIdx ON Files(domain);"
                "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
                "CREATE INDEX FilesFlagsIdx ON Files(flags);"
                "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
                "BEGIN;");
    }
    ~ManifestDatabase() { sqlite3_close(m_db); }
    ManifestDatabase(const ManifestDatabase&) = delete;
    ManifestDatabase& operator=(const ManifestDatabase&) = delete;

    void add(std::string_view domain, std::string_view relativePath, bool file, std::int64_t size) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db, "INSERT INTO Files VALUES (?, ?, ?, ?, ?)", -1, &stmt, nullptr);
        const std::string id = IPhoneBackupWriter::fileID(domain, relativePath);
        const std::vector<char> blob = fileDescription(relativePath, size, file);
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, std::string(domain).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, std::string(relativePath).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 4, file ? 1 : 2);
        sqlite3_bind_blob(stmt, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string("could not list a file: ") + sqlite3_errmsg(m_db));
        }
    }

    void finish() { execute("COMMIT;"); }

private:
    void execute(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("Manifest.db: " + message);
        }
    }

    sqlite3* m_db = nullptr;
};

std::int64_t sizeOf(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Stores a file under its hashed name, replacing an older one; returns whether one was stored.
bool store(const fs::path& folder, const fs::path& source, std::string_view relativePath) {
    const fs::path target = IPhoneBackupWriter::storedPath(folder, homeDomain, relativePath);
    std::error_code error;
    if (!fs::exists(source, error)) {
        fs::remove(target, error);
        return false;
    }
    fs::create_directories(target.parent_path());
    if (!fs::exists(target, error) || !fs::equivalent(source, target)) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    }
    return true;
}

} // namespace

std::string IPhoneBackupWriter::fileID(std::string_view domain, std::string_view relativePath) {
    const std::string name = std::string(domain) + "-" + std::string(relativePath);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(name.data(), name.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4U]);
        text.push_back(hex[digest[i] & 0x0FU]);
    }
    return text;
}

fs::path IPhoneBackupWriter::storedPath(const fs::path& folder, std::string_view domain,
                                        std::string_view relativePath) {
    const std::string id = fileID(domain, relativePath);
    return folder / id.substr(0, 2) / id;
}

fs::path IPhoneBackupWriter::messagesPath(const fs::path& folder) {
    return storedPath(folder, homeDomain, smsPath);
}

fs::path IPhoneBackupWriter::addressBookPath(const fs::path& folder) {
    return storedPath(folder, homeDomain, addressBookFile);
}

void IPhoneBackupWriter::write(const fs::path& folder, const fs::path& database,
                               const Options& options) {
    fs::create_directories(folder);
    fs::path wal = database;
    wal += "-wal";
    fs::path shm = database;
    shm += "-shm";
    const std::string smsWAL = std::string(smsPath) + "-wal";
    const std::string smsSHM = std::string(smsPath) + "-shm";
    const bool storedDatabase = store(folder, database, smsPath);
    const bool storedWAL = store(folder, wal, smsWAL);
    const bool storedSHM = store(folder, shm, smsSHM);
    bool storedAddressBook = false;
    if (options.addressBook) {
        storedAddressBook = store(folder, *options.addressBook, addressBookFile);
    } else {
        // A backup written earlier into the folder may have stored one.
        std::error_code ignored;
        fs::remove(IPhoneBackupWriter::addressBookPath(folder), ignored);
    }

    // The file list first, the property lists after it, Status.plist last: in that order the
    // device sends a backup.
    fs::remove(folder / "Status.plist");
    {
        ManifestDatabase manifest(folder / "Manifest.db");
        manifest.add(homeDomain, "Library", false, 0);
        manifest.add(homeDomain, "Library/SMS", false, 0);
        if (storedAddressBook) {
            manifest.add(homeDomain, addressBookFile, true, sizeOf(*options.addressBook));
        }
        manifest.add("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", true, 2'400'000);
        manifest.add("AppDomain-com.example.notes", "Documents/notes.db", true, 8192);
        if (options.listMessages && storedDatabase) {
            manifest.add(homeDomain, smsPath, true, sizeOf(database));
            if (storedWAL) {
                manifest.add(homeDomain, smsWAL, true, sizeOf(wal));
            }
            if (storedSHM) {
                manifest.add(homeDomain, smsSHM, true, sizeOf(shm));
            }
        }
        manifest.finish();
    }
    writeManifestList(folder, options);
    writeInfo(folder, options);
    writeStatus(folder, options);
}

} // namespace tern::testing
