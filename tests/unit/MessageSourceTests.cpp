#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/messages/MessagesCollector.h"
#include "core/sources/IPhoneBackup.h"
#include "core/sources/MessageSource.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceError.h"
#include "core/sources/SourceTexts.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/support/InMemoryDefaults.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/PermissionOverride.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tern {

void PrintTo(SourceError::Kind kind, std::ostream* out) {
    *out << static_cast<int>(kind);
}

namespace {

namespace fs = std::filesystem;
using testing::IPhoneBackupWriter;
using testing::MessagesDatabaseBuilder;
using testing::TemporaryDirectory;
using Kind = SourceError::Kind;

const SourceTexts& texts() {
    return SourceTexts::current();
}

// A new Messages database with `count` messages, row ids 1 to count; the same count gives the
// same rows.
void addMessages(const fs::path& path, int count) {
    MessagesDatabaseBuilder db(path);
    const auto handle = db.addHandle("+1 555 010 0101");
    const auto chat = db.addChat("chat-1", 45, {handle});
    for (int i = 0; i < count; ++i) {
        MessagesDatabaseBuilder::Message message{.text = "text", .handleID = handle};
        message.chatIDs = {chat};
        db.addMessage(message);
    }
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void execute(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A binary property list with a root array nested `depth` levels deep.
void writeNestedBinary(const fs::path& path, int depth) {
    plist_t root = plist_new_array();
    plist_t inner = root;
    for (int i = 1; i < depth; ++i) {
        plist_t next = plist_new_array();
        plist_array_append_item(inner, next);
        inner = next;
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    writeText(path, std::string(bytes, length));
    plist_to_bin_free(bytes);
    plist_free(root);
}

void writeBinaryDictionary(const fs::path& path, const std::function<void(plist_t)>& fill) {
    plist_t root = plist_new_dict();
    fill(root);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    writeText(path, std::string(bytes, length));
    plist_to_bin_free(bytes);
    plist_free(root);
}

std::optional<SourceError> failureOf(const MessageSource& source) {
    try {
        source.resolve();
    } catch (const SourceError& error) {
        return error;
    }
    return std::nullopt;
}

class ScopedHome {
public:
    explicit ScopedHome(const fs::path& home) {
        if (const char* previous = std::getenv("HOME")) {
            m_previous = previous;
        }
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (m_previous) {
            ::setenv("HOME", m_previous->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> m_previous;
};

std::int64_t newestRowID(const ChatDatabaseSnapshot& snapshot) {
    const SQLiteDatabase database(snapshot.databasePath());
    std::int64_t newest = 0;
    database.query("SELECT MAX(ROWID) FROM message", {},
                   [&](const SQLiteDatabase::Row& row) { newest = row.integer(0); });
    return newest;
}

// ---------------------------------------------------------------------------------------------
// The database at the default path

TEST(MessageSourceDefault, ResolvesTheDatabaseInTheHomeFolderWithItsSideFiles) {
    TemporaryDirectory home;
    const ScopedHome scopedHome(home.path());
    fs::create_directories(home / "Library/Messages");
    addMessages(home / "Library/Messages/chat.db", 3);

    const MessageSource source;
    EXPECT_TRUE(source.isDefault());
    const ResolvedSource resolved = source.resolve();
    EXPECT_EQ(resolved.kind, ResolvedSource::Kind::databaseFile);
    EXPECT_EQ(resolved.files.database, home / "Library/Messages/chat.db");
    EXPECT_EQ(resolved.files.writeAheadLog, home / "Library/Messages/chat.db-wal");
    EXPECT_EQ(resolved.files.sharedMemory, home / "Library/Messages/chat.db-shm");
    EXPECT_FALSE(resolved.device);
    EXPECT_TRUE(source.hasReadableDatabase());
}

TEST(MessageSourceDefault, NothingThereAndNothingChosenSaysWhatToChoose) {
    TemporaryDirectory home;
    const ScopedHome scopedHome(home.path());
    const fs::path path = home / "Library/Messages/chat.db";

    const auto error = failureOf(MessageSource());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::noDefaultDatabase);
    EXPECT_EQ(error->description(), texts().noDefaultDatabase(path.string()));
    EXPECT_NE(error->description().find("iPhone backup"), std::string::npos);
    EXPECT_FALSE(MessageSource().hasReadableDatabase());
}

// ---------------------------------------------------------------------------------------------
// A chosen database file

TEST(MessageSourceFile, ResolvesAChosenCopyAndTheSnapshotTakesItsSideFiles) {
    TemporaryDirectory dir;
    TemporaryDirectory snapshots;
    const fs::path path = dir / "copied-chat.db";
    addMessages(path, 4);
    writeText(dir / "copied-chat.db-wal", "");

    const MessageSource source(path);
    const ResolvedSource resolved = source.resolve();
    EXPECT_EQ(resolved.kind, ResolvedSource::Kind::databaseFile);
    EXPECT_EQ(resolved.files.database, path);

    const auto snapshot = source.snapshot(snapshots.path());
    EXPECT_EQ(fs::path(snapshot->databasePath()).filename(), "copied-chat.db");
    EXPECT_TRUE(fs::exists(snapshot->directory() / "copied-chat.db-wal"));
    EXPECT_FALSE(fs::exists(snapshot->directory() / "copied-chat.db-shm"));
    EXPECT_EQ(newestRowID(*snapshot), 4);
}

struct ChosenCase {
    const char* name;
    // Lays out what is at the chosen path inside the folder; returns the chosen path.
    std::function<fs::path(const fs::path&)> prepare;
    Kind expected;
    // The expected description, from the chosen path.
    std::function<std::string(const fs::path&)> description;
};

void PrintTo(const ChosenCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class ChosenPathTest : public ::testing::TestWithParam<ChosenCase> {};

TEST_P(ChosenPathTest, SaysWhatIsWrongInOneSentence) {
    const ChosenCase& testCase = GetParam();
    TemporaryDirectory dir;
    const fs::path chosen = testCase.prepare(dir.path());
    const auto error = failureOf(MessageSource(chosen));
    ASSERT_TRUE(error) << "resolved";
    EXPECT_EQ(error->kind(), testCase.expected);
    EXPECT_EQ(error->description(), testCase.description(chosen));
    EXPECT_FALSE(MessageSource(chosen).hasReadableDatabase());
}

INSTANTIATE_TEST_SUITE_P(
    MessageSource, ChosenPathTest,
    ::testing::Values(
        ChosenCase{
            "missingFile", [](const fs::path& dir) { return dir / "chat.db"; }, Kind::sourceMissing,
            [](const fs::path& path) { return "Messages database not found at " + path.string(); }},
        ChosenCase{"missingFolderOnTheWay",
                   [](const fs::path& dir) { return dir / "gone" / "chat.db"; },
                   Kind::sourceMissing,
                   [](const fs::path& path) { return texts().sourceMissing(path.string()); }},
        ChosenCase{"symbolicLinkLoop",
                   [](const fs::path& dir) {
                       fs::create_symlink(dir / "b", dir / "a");
                       fs::create_symlink(dir / "a", dir / "b");
                       return dir / "a";
                   },
                   Kind::sourceUnreadable,
                   [](const fs::path& path) {
                       return "Cannot read " + path.string() +
                              ": Too many levels of symbolic links.";
                   }},
        ChosenCase{"textFile",
                   [](const fs::path& dir) {
                       writeText(dir / "chat.db", "not a database at all, only some text");
                       return dir / "chat.db";
                   },
                   Kind::notADatabase,
                   [](const fs::path& path) { return texts().notADatabase(path.string()); }},
        ChosenCase{"emptyFile",
                   [](const fs::path& dir) {
                       writeText(dir / "chat.db", "");
                       return dir / "chat.db";
                   },
                   Kind::notADatabase,
                   [](const fs::path& path) { return texts().notADatabase(path.string()); }},
        ChosenCase{"fifo",
                   [](const fs::path& dir) {
                       ::mkfifo((dir / "chat.db").c_str(), 0600);
                       return dir / "chat.db";
                   },
                   Kind::notADatabase,
                   [](const fs::path& path) { return texts().notADatabase(path.string()); }},
        ChosenCase{"emptyFolder",
                   [](const fs::path& dir) {
                       fs::create_directory(dir / "Backup");
                       return dir / "Backup";
                   },
                   Kind::notABackup,
                   [](const fs::path& path) { return texts().notABackup(path.string()); }},
        ChosenCase{"folderOfOtherFolders",
                   [](const fs::path& dir) {
                       fs::create_directories(dir / "Backup/photos");
                       writeText(dir / "Backup/photos/Info.txt", "x");
                       writeText(dir / "Backup/Info.plist.old", "x");
                       return dir / "Backup";
                   },
                   Kind::notABackup,
                   [](const fs::path& path) { return texts().notABackup(path.string()); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---------------------------------------------------------------------------------------------
// An iPhone backup

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override { addMessages(m_phone, 5); }

    fs::path write(const std::string& identifier, IPhoneBackupWriter::Options options = {}) {
        const fs::path folder = m_dir / "Backup" / identifier;
        IPhoneBackupWriter::write(folder, m_phone, options);
        return folder;
    }

    TemporaryDirectory m_dir;
    TemporaryDirectory m_snapshots;
    fs::path m_phone = m_dir / "phone-sms.db";
};

TEST_F(BackupTest, FindsTheMessagesDatabaseThroughTheFileList) {
    const fs::path folder =
        write("00008110-000A1B2C3D4E5F60",
              {.deviceName = "Anna's iPhone", .backupUnixSeconds = 1'710'000'000});

    const MessageSource source(folder);
    const ResolvedSource resolved = source.resolve();
    EXPECT_EQ(resolved.kind, ResolvedSource::Kind::iPhoneBackup);
    // The id is the SHA-1 of "HomeDomain-Library/SMS/sms.db", never written into the reader.
    EXPECT_EQ(resolved.files.database, folder / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    EXPECT_EQ(resolved.files.database, IPhoneBackupWriter::messagesPath(folder));
    EXPECT_EQ(resolved.files.copyName, "sms.db");
    EXPECT_FALSE(resolved.files.writeAheadLog);
    EXPECT_FALSE(resolved.files.sharedMemory);
    ASSERT_TRUE(resolved.device);
    EXPECT_EQ(resolved.device->identifier, "00008110-000A1B2C3D4E5F60");
    EXPECT_EQ(resolved.device->name, "Anna's iPhone");
    EXPECT_EQ(resolved.device->lastBackup, Date(std::chrono::seconds(1'710'000'000)));
    EXPECT_TRUE(resolved.device->finished);

    const auto snapshot = source.snapshot(m_snapshots.path());
    EXPECT_EQ(fs::path(snapshot->databasePath()).filename(), "sms.db");
    EXPECT_EQ(newestRowID(*snapshot), 5);
    EXPECT_TRUE(source.hasReadableDatabase());
}

TEST_F(BackupTest, TheSnapshotTakesTheSideFilesTheBackupLists) {
    writeText(m_dir / "phone-sms.db-wal", "write-ahead log bytes");
    const fs::path folder = write("device");

    const ResolvedSource resolved = MessageSource(folder).resolve();
    const fs::path wal =
        IPhoneBackupWriter::storedPath(folder, "HomeDomain", "Library/SMS/sms.db-wal");
    EXPECT_EQ(resolved.files.writeAheadLog, wal);
    EXPECT_FALSE(resolved.files.sharedMemory);

    const ChatDatabaseSnapshot snapshot(resolved.files, m_snapshots.path());
    EXPECT_EQ(readText(snapshot.directory() / "sms.db-wal"), "write-ahead log bytes");
    EXPECT_FALSE(fs::exists(snapshot.directory() / "sms.db-shm"));
}

TEST_F(BackupTest, AFolderHoldingOneBackupResolvesToIt) {
    const fs::path folder = write("only-device");
    const ResolvedSource resolved = MessageSource(m_dir / "Backup").resolve();
    EXPECT_EQ(resolved.files.database, IPhoneBackupWriter::messagesPath(folder));
}

TEST_F(BackupTest, AFolderOfSeveralBackupsListsTheDevicesWithNamesAndDates) {
    write("bbbb-second", {.deviceName = "Work Phone", .backupUnixSeconds = 1'700'000'000});
    write("aaaa-first", {.deviceName = "Anna's iPhone", .backupUnixSeconds = 1'710'000'000});
    write("cccc-third",
          {.deviceName = "Old iPhone", .status = IPhoneBackupWriter::Status::missing});
    fs::create_directories(m_dir / "Backup" / "not-a-backup");

    const auto error = failureOf(MessageSource(m_dir / "Backup"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::severalDevices);
    EXPECT_EQ(error->description(), texts().severalDevices((m_dir / "Backup").string(), 3));
    // The sentence may reach the log: it names no device.
    EXPECT_EQ(error->description().find("iPhone"), std::string::npos);

    ASSERT_EQ(error->devices().size(), 3U);
    const auto& first = error->devices()[0];
    EXPECT_EQ(first.identifier, "aaaa-first");
    EXPECT_EQ(first.name, "Anna's iPhone");
    EXPECT_EQ(first.lastBackup, Date(std::chrono::seconds(1'710'000'000)));
    EXPECT_TRUE(first.finished);
    EXPECT_EQ(first.folder, m_dir / "Backup" / "aaaa-first");
    EXPECT_EQ(error->devices()[1].name, "Work Phone");
    EXPECT_EQ(error->devices()[1].lastBackup, Date(std::chrono::seconds(1'700'000'000)));
    EXPECT_EQ(error->devices()[2].name, "Old iPhone");
    EXPECT_FALSE(error->devices()[2].finished);
}

TEST_F(BackupTest, TheChosenDeviceIsFoundByFolderNameOrByName) {
    const fs::path first = write("aaaa-first", {.deviceName = "Anna's iPhone"});
    const fs::path second = write("bbbb-second", {.deviceName = "Work Phone"});

    EXPECT_EQ(MessageSource(m_dir / "Backup", "bbbb-second").resolve().files.database,
              IPhoneBackupWriter::messagesPath(second));
    EXPECT_EQ(MessageSource(m_dir / "Backup", "Anna's iPhone").resolve().files.database,
              IPhoneBackupWriter::messagesPath(first));
    // A backup folder chosen directly, with its own device named, is read as well.
    EXPECT_EQ(MessageSource(first, "aaaa-first").resolve().files.database,
              IPhoneBackupWriter::messagesPath(first));

    const auto unknown = failureOf(MessageSource(m_dir / "Backup", "Someone Else"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind(), Kind::deviceNotFound);
    EXPECT_EQ(unknown->description(), texts().deviceNotFound((m_dir / "Backup").string()));
    const auto other = failureOf(MessageSource(first, "Work Phone"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind(), Kind::deviceNotFound);
}

TEST_F(BackupTest, TwoDevicesOfOneNameAreToldApartByFolderName) {
    write("aaaa-first", {.deviceName = "iPhone"});
    const fs::path second = write("bbbb-second", {.deviceName = "iPhone"});
    write("cccc-third", {.deviceName = "iPad"});

    const auto error = failureOf(MessageSource(m_dir / "Backup", "iPhone"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::severalDevices);
    EXPECT_EQ(error->description(), texts().deviceAmbiguous((m_dir / "Backup").string(), 2));
    ASSERT_EQ(error->devices().size(), 2U);
    EXPECT_EQ(error->devices()[1].identifier, "bbbb-second");
    EXPECT_EQ(MessageSource(m_dir / "Backup", "bbbb-second").resolve().files.database,
              IPhoneBackupWriter::messagesPath(second));
}

TEST_F(BackupTest, ANewBackupOfTheSamePhoneIsReadAtTheNextResolutionAndRowIDsContinue) {
    const fs::path folder = write("device");
    const MessageSource source(folder);
    const MessagesCollector::Options options{.mode = CollectionMode::metadataOnly,
                                             .scope = ThreadScope::allThreads,
                                             .batchLimit = 500,
                                             .knownHandleHints = {}};
    std::int64_t watermark = 0;
    {
        const auto snapshot = source.snapshot(m_snapshots.path());
        const SQLiteDatabase database(snapshot->databasePath());
        MessagesCollector collector(database);
        const auto batch = collector.collect(watermark, options);
        EXPECT_EQ(batch.records.size(), 5U);
        watermark = batch.highWatermark;
    }
    EXPECT_EQ(watermark, 5);

    // The phone got three more messages; the next backup replaces the stored database.
    const fs::path later = m_dir / "phone-sms-later.db";
    addMessages(later, 8);
    IPhoneBackupWriter::write(folder, later, {.backupUnixSeconds = 1'700'086'400});

    const auto snapshot = source.snapshot(m_snapshots.path());
    const SQLiteDatabase database(snapshot->databasePath());
    MessagesCollector collector(database);
    const auto batch = collector.collect(watermark, options);
    ASSERT_EQ(batch.records.size(), 3U);
    EXPECT_EQ(batch.records.front().rowID, 6);
    EXPECT_EQ(batch.highWatermark, 8);
    EXPECT_EQ(MessageSource(folder).resolve().device->lastBackup,
              Date(std::chrono::seconds(1'700'086'400)));
}

TEST_F(BackupTest, ASourceReplacedByAnotherKindIsReadAsWhatItIsNow) {
    const fs::path chosen = m_dir / "source";
    const MessageSource source(chosen);
    fs::copy_file(m_phone, chosen);
    EXPECT_EQ(source.resolve().kind, ResolvedSource::Kind::databaseFile);

    fs::remove(chosen);
    IPhoneBackupWriter::write(chosen, m_phone);
    const ResolvedSource backup = source.resolve();
    EXPECT_EQ(backup.kind, ResolvedSource::Kind::iPhoneBackup);
    EXPECT_EQ(backup.files.database, IPhoneBackupWriter::messagesPath(chosen));

    fs::remove_all(chosen);
    fs::create_directories(chosen / "one");
    fs::create_directories(chosen / "two");
    IPhoneBackupWriter::write(chosen / "one", m_phone);
    IPhoneBackupWriter::write(chosen / "two", m_phone);
    EXPECT_EQ(failureOf(source)->kind(), Kind::severalDevices);

    fs::remove_all(chosen);
    EXPECT_EQ(failureOf(source)->kind(), Kind::sourceMissing);
}

TEST_F(BackupTest, ABackupBegunWhileTheCopyWasMadeDiscardsTheCopy) {
    const fs::path folder = write("device");
    const ResolvedSource resolved = MessageSource(folder).resolve();
    EXPECT_NO_THROW(IPhoneBackup::confirmUnchanged(resolved));

    // The next backup rewrites Status.plist; what was copied may be half old, half new.
    write("device", {.status = IPhoneBackupWriter::Status::unfinished});
    try {
        IPhoneBackup::confirmUnchanged(resolved);
        FAIL() << "accepted";
    } catch (const SourceError& error) {
        EXPECT_EQ(error.kind(), Kind::backupInProgress);
        EXPECT_TRUE(error.isTransient());
    }
}

TEST_F(BackupTest, ABackupFolderIsNeverListed) {
    const fs::path folder = write("device");
    // Thousands of files of the phone would be here; the reader looks up names only, which a
    // folder that may be searched but not listed still allows.
    for (int i = 0; i < 256; ++i) {
        fs::create_directories(folder / ("f" + std::to_string(i)));
    }
    IPhoneBackupWriter::write(folder / "looks-like-a-backup-inside", m_phone);
    if (const auto reason = testing::permissionBitsUnenforced(m_dir.path())) {
        GTEST_SKIP() << *reason;
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0100), 0);
    std::optional<ResolvedSource> resolved;
    testing::runWithoutPermissionOverride([&] { resolved = MessageSource(folder).resolve(); });
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->files.database, IPhoneBackupWriter::messagesPath(folder));

    // In a folder of backups only that folder is listed, never a backup in it.
    const fs::path second = write("second");
    ASSERT_EQ(::chmod(second.c_str(), 0100), 0);
    std::optional<SourceError> error;
    testing::runWithoutPermissionOverride(
        [&] { error = failureOf(MessageSource(m_dir / "Backup")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::severalDevices);
    EXPECT_EQ(error->devices().size(), 2U);
}

TEST_F(BackupTest, AFolderWithTooManyEntriesIsNoFolderOfBackups) {
    const fs::path folder = m_dir / "Many";
    fs::create_directories(folder);
    for (std::size_t i = 0; i <= MessageSource::maximumFolderEntries; ++i) {
        writeText(folder / ("file-" + std::to_string(i)), "");
    }
    IPhoneBackupWriter::write(folder / "backup", m_phone);

    const auto error = failureOf(MessageSource(folder));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::notABackup);
    EXPECT_EQ(error->description(),
              texts().tooManyEntries(folder.string(), MessageSource::maximumFolderEntries));
}

// ---------------------------------------------------------------------------------------------
// Backups that cannot be read, each with its own sentence

struct BadBackupCase {
    const char* name;
    IPhoneBackupWriter::Options options;
    // Damages the written backup.
    std::function<void(const fs::path&)> damage;
    Kind expected;
    // The expected description, from the backup folder.
    std::function<std::string(const fs::path&)> description;
};

void PrintTo(const BadBackupCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

std::function<std::string(const fs::path&)> damagedBecause(std::string problem) {
    return [problem](const fs::path& folder) {
        return texts().backupDamaged(folder.string(), problem);
    };
}

std::function<std::string(const fs::path&)> fileUnusableBecause(std::string problem) {
    return [problem](const fs::path& folder) {
        const std::string id = IPhoneBackupWriter::fileID("HomeDomain", "Library/SMS/sms.db");
        return texts().backupFileUnusable(folder.string(), id.substr(0, 2) + "/" + id, problem);
    };
}

void nothing(const fs::path&) {}

class BadBackupTest : public BackupTest, public ::testing::WithParamInterface<BadBackupCase> {};

TEST_P(BadBackupTest, IsRefusedWithItsSentence) {
    const BadBackupCase& testCase = GetParam();
    const fs::path folder = write("00008110-000A1B2C3D4E5F60", testCase.options);
    testCase.damage(folder);

    const auto error = failureOf(MessageSource(folder));
    ASSERT_TRUE(error) << "resolved";
    EXPECT_EQ(error->kind(), testCase.expected);
    EXPECT_EQ(error->description(), testCase.description(folder));
    EXPECT_EQ(error->path(), folder);
    EXPECT_FALSE(MessageSource(folder).hasReadableDatabase());
    EXPECT_THROW(MessageSource(folder).snapshot(m_snapshots.path()), SourceError);
    EXPECT_TRUE(fs::is_empty(m_snapshots.path()));
}

const fs::path statusPlist = "Status.plist";
const fs::path manifestPlist = "Manifest.plist";
const fs::path manifestDB = "Manifest.db";

INSTANTIATE_TEST_SUITE_P(MessageSource, BadBackupTest,
                         ::testing::
                             Values(BadBackupCase{"encrypted",
                                                  {.encrypted = true},
                                                  nothing,
                                                  Kind::backupEncrypted,
                                                  [](const fs::path& folder) {
                                                      return texts().backupEncrypted(
                                                          folder.string());
                                                  }},
                                    BadBackupCase{"noStatusYet",
                                                  {.status = IPhoneBackupWriter::Status::missing},
                                                  nothing,
                                                  Kind::backupInProgress,
                                                  [](const fs::path& folder) {
                                                      return texts().backupInProgress(
                                                          folder.string());
                                                  }},
                                    BadBackupCase{
                                        "statusNotFinished",
                                        {.status = IPhoneBackupWriter::Status::unfinished},
                                        nothing,
                                        Kind::backupInProgress,
                                        [](const fs::path& folder) {
                                            return texts().backupInProgress(folder.string());
                                        }},
                                    BadBackupCase{
                                        "encryptedAndUnfinished",
                                        {.encrypted = true,
                                         .status = IPhoneBackupWriter::Status::unfinished},
                                        nothing,
                                        Kind::backupInProgress,
                                        [](const fs::path& folder) {
                                            return texts().backupInProgress(folder.string());
                                        }},
                                    BadBackupCase{
                                        "statusWithoutState",
                                        {},
                                        [](const fs::path& folder) {
                                            writeBinaryDictionary(
                                                folder / statusPlist, [](plist_t dict) {
                                                    plist_dict_set_item(dict, "Version",
                                                                        plist_new_string("3.3"));
                                                });
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Status.plist does not say whether the "
                                                       "backup has finished")},
                                    BadBackupCase{
                                        "statusTooLarge",
                                        {},
                                        [](const fs::path& folder) {
                                            writeText(folder / statusPlist,
                                                      "<plist><string>" +
                                                          std::string(1 << 20, 'x') +
                                                          "</string></plist>");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Status.plist is larger than 1 MiB")},
                                    BadBackupCase{
                                        "statusNestedDeepInXML",
                                        {},
                                        [](const fs::path& folder) {
                                            std::string xml =
                                                "<?xml version=\"1.0\"?><plist version=\"1.0\">";
                                            for (int i = 0; i < 60000; ++i) {
                                                xml += "<array>";
                                            }
                                            writeText(folder / statusPlist, xml);
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause(
                                            "its Status.plist is nested more than 32 levels deep")},
                                    BadBackupCase{
                                        "statusNestedDeepInBinary",
                                        {},
                                        [](const fs::path& folder) {
                                            writeNestedBinary(folder / statusPlist, 40);
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause(
                                            "its Status.plist is nested more than 32 levels deep")},
                                    BadBackupCase{
                                        "statusNotAPropertyList",
                                        {},
                                        [](const fs::path& folder) {
                                            writeText(folder / statusPlist, "{}");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Status.plist is not a property list")},
                                    BadBackupCase{"manifestPlistMissing",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      fs::remove(folder / manifestPlist);
                                                  },
                                                  Kind::backupDamaged,
                                                  damagedBecause("it has no Manifest.plist")},
                                    BadBackupCase{
                                        "manifestPlistGarbage",
                                        {},
                                        [](const fs::path& folder) {
                                            writeText(folder / manifestPlist,
                                                      "bplist00 and then nothing useful");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause(
                                            "its Manifest.plist is not a well-formed binary "
                                            "property list")},
                                    BadBackupCase{
                                        "manifestPlistNotADictionary",
                                        {},
                                        [](const fs::path& folder) {
                                            writeNestedBinary(folder / manifestPlist, 2);
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Manifest.plist is not a dictionary")},
                                    BadBackupCase{
                                        "manifestPlistEncryptionUnclear",
                                        {},
                                        [](const fs::path& folder) {
                                            writeBinaryDictionary(
                                                folder / manifestPlist, [](plist_t dict) {
                                                    plist_dict_set_item(dict, "IsEncrypted",
                                                                        plist_new_string("no"));
                                                });
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause(
                                            "its Manifest.plist does not say clearly whether the "
                                            "backup is encrypted")},
                                    BadBackupCase{
                                        "manifestPlistIsAFolder",
                                        {},
                                        [](const fs::path& folder) {
                                            fs::remove(folder / manifestPlist);
                                            fs::create_directory(folder / manifestPlist);
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Manifest.plist is not a regular file")},
                                    BadBackupCase{"manifestDatabaseMissing",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      fs::remove(folder / manifestDB);
                                                  },
                                                  Kind::backupDamaged,
                                                  damagedBecause("it has no Manifest.db")},
                                    BadBackupCase{
                                        "madeByAnOldIOS",
                                        {},
                                        [](const fs::path& folder) {
                                            fs::remove(folder / manifestDB);
                                            writeText(folder / "Manifest.mbdb", "mbdb\x05\x00");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause(
                                            "it was made by iOS 9 or older, whose file list "
                                            "(Manifest.mbdb) is not read here")},
                                    BadBackupCase{"manifestDatabaseNotSQLite",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      writeText(folder / manifestDB,
                                                                std::string(4096, 'E'));
                                                  },
                                                  Kind::backupDamaged,
                                                  damagedBecause("its Manifest.db cannot be read "
                                                                 "(file is not a database)")},
                                    BadBackupCase{"manifestDatabaseLinkLoop",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      fs::remove(folder / manifestDB);
                                                      fs::create_symlink(folder / manifestDB,
                                                                         folder / manifestDB);
                                                  },
                                                  Kind::backupDamaged,
                                                  damagedBecause("its Manifest.db cannot be read "
                                                                 "(unable to open database "
                                                                 "file)")},
                                    BadBackupCase{
                                        "manifestDatabaseWithoutFilesTable",
                                        {},
                                        [](const fs::path& folder) {
                                            execute(folder / manifestDB, "DROP TABLE Files");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Manifest.db has no Files table")},
                                    BadBackupCase{
                                        "manifestDatabaseWithoutColumn",
                                        {},
                                        [](const fs::path& folder) {
                                            execute(folder / manifestDB,
                                                    "DROP TABLE Files; CREATE TABLE Files (fileID "
                                                    "TEXT, domain "
                                                    "TEXT, path TEXT, flags INTEGER, file BLOB)");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause(
                                            "its Manifest.db has no Files.relativePath column")},
                                    BadBackupCase{
                                        "fileIDThatEscapesTheFolder",
                                        {},
                                        [](const fs::path& folder) {
                                            execute(folder / manifestDB,
                                                    "UPDATE Files SET fileID = "
                                                    "'../../../../../../etc/passwd' "
                                                    "WHERE relativePath = 'Library/SMS/sms.db'");
                                        },
                                        Kind::backupDamaged,
                                        damagedBecause("its Manifest.db lists Library/SMS/sms.db "
                                                       "under a file id "
                                                       "that is not one")},
                                    BadBackupCase{"noMessagesDatabaseListed",
                                                  {.listMessages = false},
                                                  nothing,
                                                  Kind::messagesNotInBackup,
                                                  [](const fs::path& folder) {
                                                      return texts().messagesNotInBackup(
                                                          folder.string());
                                                  }},
                                    BadBackupCase{"listedFileMissing",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      fs::remove(
                                                          IPhoneBackupWriter::messagesPath(folder));
                                                  },
                                                  Kind::backupFileUnusable,
                                                  fileUnusableBecause("is missing")},
                                    BadBackupCase{"listedFileIsAFolder",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      fs::remove(
                                                          IPhoneBackupWriter::messagesPath(folder));
                                                      fs::create_directory(
                                                          IPhoneBackupWriter::messagesPath(folder));
                                                  },
                                                  Kind::backupFileUnusable,
                                                  fileUnusableBecause("is not a regular file")},
                                    BadBackupCase{"listedFileLinkLoop",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      const fs::path stored =
                                                          IPhoneBackupWriter::messagesPath(folder);
                                                      fs::remove(stored);
                                                      fs::create_symlink(stored, stored);
                                                  },
                                                  Kind::backupFileUnusable,
                                                  fileUnusableBecause("cannot be read (Too many "
                                                                      "levels of symbolic links)")},
                                    BadBackupCase{"listedFileNotSQLite",
                                                  {},
                                                  [](const fs::path& folder) {
                                                      writeText(
                                                          IPhoneBackupWriter::messagesPath(folder),
                                                          std::string(8192, '\x5a'));
                                                  },
                                                  Kind::backupFileUnusable,
                                                  fileUnusableBecause(
                                                      "is not an SQLite database")}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---------------------------------------------------------------------------------------------
// Permissions, for root too

class MessageSourcePermissions : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = testing::permissionBitsUnenforced(m_dir.path())) {
            GTEST_SKIP() << *reason;
        }
    }

    std::optional<SourceError> failureWithoutOverride(const MessageSource& source) {
        std::optional<SourceError> error;
        testing::runWithoutPermissionOverride([&] { error = failureOf(source); });
        return error;
    }

    TemporaryDirectory m_dir;
};

TEST_F(MessageSourcePermissions, AnUnreadableChosenFileOrFolderNamesThePermission) {
    const fs::path file = m_dir / "chat.db";
    addMessages(file, 1);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const auto fileError = failureWithoutOverride(MessageSource(file));
    ASSERT_TRUE(fileError);
    EXPECT_EQ(fileError->kind(), Kind::permissionDenied);
    EXPECT_EQ(fileError->description(), texts().permissionDenied(file.string()));

    const fs::path folder = m_dir / "Backup";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    const auto folderError = failureWithoutOverride(MessageSource(folder));
    ASSERT_TRUE(folderError);
    EXPECT_EQ(folderError->kind(), Kind::permissionDenied);
    EXPECT_EQ(folderError->description(), texts().permissionDenied(folder.string()));
}

TEST_F(MessageSourcePermissions, AnUnreadableMessagesFolderAtTheDefaultPathNamesThePermission) {
    const ScopedHome scopedHome(m_dir.path());
    const fs::path folder = m_dir / "Library/Messages";
    fs::create_directories(folder);
    addMessages(folder / "chat.db", 1);
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);

    const auto error = failureWithoutOverride(MessageSource());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::permissionDenied);
    EXPECT_EQ(error->description(), texts().permissionDenied((folder / "chat.db").string()));
}

// ---------------------------------------------------------------------------------------------
// The platform's sentences

TEST(SourceTexts, TheMacOSColumnKeepsTheFullDiskAccessSentencesWordForWord) {
    const SourceTexts& macOS = SourceTexts::of(SourceTexts::Platform::macOS);
    EXPECT_EQ(macOS.blockedReason(), "Full Disk Access is required to read Messages.");
    EXPECT_EQ(macOS.promptTitle(), "Full Disk Access needed");
    EXPECT_EQ(macOS.promptBody(), "macOS keeps Messages behind Full Disk Access. Grant it in "
                                  "System Settings, then relaunch.");
    EXPECT_EQ(macOS.permissionDenied("/p"), "Full Disk Access is required to read /p");
    EXPECT_EQ(macOS.noDefaultDatabase("/p"), "Messages database not found at /p");
}

TEST(SourceTexts, TheLinuxColumnNeverAsksForAPermissionThisSystemDoesNotHave) {
    const SourceTexts& desktop = SourceTexts::of(SourceTexts::Platform::linuxDesktop);
    EXPECT_EQ(&SourceTexts::current(), &desktop);
    for (const std::string& text :
         {std::string(desktop.blockedReason()), std::string(desktop.promptTitle()),
          std::string(desktop.promptBody()), desktop.permissionDenied("/p"),
          desktop.noDefaultDatabase("/p")}) {
        EXPECT_EQ(text.find("Full Disk Access"), std::string::npos) << text;
        EXPECT_EQ(text.find("System Settings"), std::string::npos) << text;
    }
    EXPECT_EQ(desktop.permissionDenied("/p"), "Permission denied reading /p: give this user read "
                                              "access to it, or choose another source.");
    // Sentences without a platform are shared.
    const SourceTexts& macOS = SourceTexts::of(SourceTexts::Platform::macOS);
    EXPECT_EQ(desktop.backupEncrypted("/b"), macOS.backupEncrypted("/b"));
    EXPECT_EQ(desktop.sourceMissing("/p"), "Messages database not found at /p");
}

TEST(SourceTexts, TheMacOSColumnKeepsThePromptsOfThePanelWordForWord) {
    const SourceTexts& macOS = SourceTexts::of(SourceTexts::Platform::macOS);
    for (const SourceTexts::Need need : {SourceTexts::Need::source, SourceTexts::Need::access}) {
        EXPECT_EQ(macOS.databasePrompt(need).title, "Full Disk Access needed");
        EXPECT_EQ(macOS.databasePrompt(need).body,
                  "macOS keeps Messages behind Full Disk Access. Grant it in System Settings, "
                  "then relaunch.");
    }
    const SourceTexts::DatabaseControls& database = macOS.databaseControls();
    EXPECT_EQ(database.settings, "Open System Settings");
    EXPECT_EQ(database.settingsLink,
              "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
    EXPECT_EQ(database.recheck, "Re-check");
    EXPECT_TRUE(database.chooseDatabase.empty());
    EXPECT_TRUE(database.chooseBackup.empty());

    const SourceTexts::ContactsPrompt& contacts = macOS.contactsPrompt();
    EXPECT_EQ(contacts.title, "Contacts access needed");
    EXPECT_EQ(contacts.body, "Your contacts link phone numbers to the people your assistant "
                             "already knows. Without it, almost no conversations can be "
                             "matched.");
    EXPECT_EQ(contacts.debuggerNote, "Running under the Xcode debugger \u2014 macOS will not show "
                                     "permission prompts. Quit this run and open the app from "
                                     "Finder.");
    EXPECT_EQ(contacts.allow, "Allow access\u2026");
    EXPECT_EQ(contacts.deniedHint, "Already granted it in System Settings? Vuvo Vuvad only sees "
                                   "the change after a restart.");
    EXPECT_EQ(contacts.settings, "Open System Settings");
    EXPECT_EQ(contacts.settingsLink,
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Contacts");
    EXPECT_EQ(contacts.relaunch, "Quit & Reopen");
    EXPECT_TRUE(contacts.askAgain.empty());
}

TEST(SourceTexts, TheLinuxPromptsOfferWhatThisDesktopCanDoAndNothingElse) {
    const SourceTexts& desktop = SourceTexts::of(SourceTexts::Platform::linuxDesktop);
    std::vector<std::string_view> texts;
    for (const SourceTexts::Need need :
         {SourceTexts::Need::source, SourceTexts::Need::access, SourceTexts::Need::device,
          SourceTexts::Need::unencryptedBackup, SourceTexts::Need::finishedBackup}) {
        const SourceTexts::Prompt prompt = desktop.databasePrompt(need);
        EXPECT_FALSE(prompt.title.empty());
        EXPECT_FALSE(prompt.body.empty());
        texts.push_back(prompt.title);
        texts.push_back(prompt.body);
    }
    EXPECT_EQ(desktop.databasePrompt(SourceTexts::Need::source).title, desktop.promptTitle());
    EXPECT_EQ(desktop.databasePrompt(SourceTexts::Need::source).body, desktop.promptBody());

    const SourceTexts::DatabaseControls& database = desktop.databaseControls();
    EXPECT_EQ(database.chooseDatabase, "Choose Messages database\u2026");
    EXPECT_EQ(database.chooseBackup, "Choose iPhone backup\u2026");
    EXPECT_EQ(database.recheck, "Re-check");
    // No settings pane to send anyone to: no such button at all.
    EXPECT_TRUE(database.settings.empty());
    EXPECT_TRUE(database.settingsLink.empty());

    const SourceTexts::ContactsPrompt& contacts = desktop.contactsPrompt();
    EXPECT_EQ(contacts.askAgain, "Ask again\u2026");
    EXPECT_FALSE(contacts.openContactsFolder.empty());
    EXPECT_FALSE(contacts.openBackupFolder.empty());
    // A system prompt that a debugger hides and a restart that picks up a change are the home
    // platform's; the consent here is the agent's own.
    EXPECT_TRUE(contacts.debuggerNote.empty());
    EXPECT_TRUE(contacts.relaunch.empty());
    EXPECT_TRUE(contacts.settings.empty());
    EXPECT_TRUE(contacts.settingsLink.empty());
    for (const std::string_view text :
         {contacts.title, contacts.body, contacts.allow, contacts.deniedHint, contacts.askAgain}) {
        texts.push_back(text);
    }
    for (const std::string_view text : texts) {
        EXPECT_EQ(text.find("Full Disk Access"), std::string::npos) << text;
        EXPECT_EQ(text.find("System Settings"), std::string::npos) << text;
        EXPECT_EQ(text.find("restart"), std::string::npos) << text;
        EXPECT_EQ(text.find("relaunch"), std::string::npos) << text;
    }
}

TEST(SourceTexts, TheEncryptedBackupSentenceSaysWhatToDo) {
    const std::string text = texts().backupEncrypted("/b");
    EXPECT_TRUE(text.starts_with("This iPhone backup is encrypted")) << text;
    EXPECT_NE(text.find("idevicebackup2 encryption off"), std::string::npos);
    EXPECT_NE(text.find("idevicebackup2 backup --full"), std::string::npos);
}

TEST(SourceTexts, TheBlockedReasonOnMacOSIsTheFullDiskAccessSentenceForWhatLooksLikeNoAccess) {
    const SourceTexts& macOS = SourceTexts::of(SourceTexts::Platform::macOS);
    const SourceTexts& desktop = SourceTexts::of(SourceTexts::Platform::linuxDesktop);
    struct Case {
        Kind kind;
        bool fullDiskAccessOnMacOS;
    };
    for (const Case& c : {Case{Kind::permissionDenied, true}, Case{Kind::noDefaultDatabase, true},
                          Case{Kind::sourceMissing, false}, Case{Kind::backupEncrypted, false},
                          Case{Kind::notABackup, false}, Case{Kind::backupInProgress, false}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const SourceError problem(c.kind, "What is wrong at /p, and what to do.", "/p");
        EXPECT_EQ(macOS.blockedReason(problem),
                  c.fullDiskAccessOnMacOS ? "Full Disk Access is required to read Messages."
                                          : problem.description());
        EXPECT_EQ(desktop.blockedReason(problem), problem.description());
    }
}

// ---------------------------------------------------------------------------------------------
// The stored choice

TEST(MessageSourcePreferences, NothingStoredIsTheDatabaseAtItsUsualPlace) {
    InMemoryDefaults defaults;
    EXPECT_TRUE(MessageSourcePreferences(defaults).source().isDefault());
    defaults.setString(std::string(MessageSourcePreferences::sourceKey), "");
    defaults.setString(std::string(MessageSourcePreferences::deviceKey), "Test iPhone");
    EXPECT_TRUE(MessageSourcePreferences(defaults).source().isDefault())
        << "an empty path, and a device without a path, are no choice";
    defaults.setInteger(std::string(MessageSourcePreferences::sourceKey), 7);
    EXPECT_TRUE(MessageSourcePreferences(defaults).source().isDefault());
}

TEST(MessageSourcePreferences, ThePathAndTheDeviceAreStoredUnderTheirKeys) {
    InMemoryDefaults defaults;
    MessageSourcePreferences preferences(defaults);
    preferences.choose("/backups");
    EXPECT_EQ(defaults.string("messages.source"), "/backups");
    EXPECT_EQ(preferences.source().path(), fs::path("/backups"));
    EXPECT_EQ(preferences.source().device(), std::nullopt);

    preferences.chooseDevice("Test iPhone");
    EXPECT_EQ(defaults.string("messages.sourceDevice"), "Test iPhone");
    EXPECT_EQ(preferences.source().device(), "Test iPhone");
    defaults.setString("messages.sourceDevice", "");
    EXPECT_EQ(preferences.source().device(), std::nullopt) << "an empty name picks no device";
    preferences.chooseDevice("Test iPhone");

    // Another path forgets the device of the folder chosen before.
    preferences.choose("/copies/chat.db");
    EXPECT_EQ(preferences.source().path(), fs::path("/copies/chat.db"));
    EXPECT_EQ(preferences.source().device(), std::nullopt);
    EXPECT_FALSE(defaults.contains("messages.sourceDevice"));

    preferences.chooseDevice("Test iPhone");
    preferences.useDefault();
    EXPECT_TRUE(preferences.source().isDefault());
    EXPECT_FALSE(defaults.contains("messages.source"));
    EXPECT_FALSE(defaults.contains("messages.sourceDevice"));
}

} // namespace
} // namespace tern
