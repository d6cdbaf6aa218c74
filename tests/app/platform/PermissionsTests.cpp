#include "VuvoVuvad/platform/Permissions.h"
#include "core/sources/SourceTexts.h"
#include "tests/app/support/EnvironmentOverride.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/PermissionOverride.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vuvo {
namespace {

namespace fs = std::filesystem;
using tern::testing::TemporaryDirectory;

// Points HOME at a fresh directory for one test and puts the old value back afterwards.
class TemporaryHome {
public:
    fs::path messagesFolder() const { return m_directory / "Library" / "Messages"; }
    fs::path database() const { return messagesFolder() / "chat.db"; }

private:
    TemporaryDirectory m_directory;
    vuvo::testing::EnvironmentOverride m_home{
        "HOME", QFile::encodeName(QString::fromStdString(m_directory.path().string()))};
};

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(FullDiskAccessTest, AnswersFromWhatTheDatabaseFileYields) {
    struct Case {
        const char* name;
        std::function<void(const TemporaryHome&)> prepare;
        bool access;
    };
    const std::vector<Case> cases = {
        {"no Library folder", [](const TemporaryHome&) {}, false},
        {"folder without the database",
         [](const TemporaryHome& home) { fs::create_directories(home.messagesFolder()); }, false},
        {"empty database file", [](const TemporaryHome& home) { writeFile(home.database(), ""); },
         false},
        {"one byte", [](const TemporaryHome& home) { writeFile(home.database(), "S"); }, true},
        {"a real-sized header",
         [](const TemporaryHome& home) {
             writeFile(home.database(),
                       std::string("SQLite format 3\0", 16) + std::string(4080, 'x'));
         },
         true},
        {"a directory in its place",
         [](const TemporaryHome& home) { fs::create_directories(home.database()); }, false},
        {"a pipe with no writer in its place",
         [](const TemporaryHome& home) {
             fs::create_directories(home.messagesFolder());
             ASSERT_EQ(::mkfifo(home.database().c_str(), 0600), 0);
         },
         false},
        {"a link to a readable file",
         [](const TemporaryHome& home) {
             writeFile(home.messagesFolder() / "real.db", "S");
             fs::create_symlink("real.db", home.database());
         },
         true},
        {"a dangling link",
         [](const TemporaryHome& home) {
             fs::create_directories(home.messagesFolder());
             fs::create_symlink("gone.db", home.database());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryHome home;
        c.prepare(home);
        EXPECT_EQ(Permissions::hasFullDiskAccess(), c.access);
    }
}

TEST(FullDiskAccessTest, UnreadableDatabaseHasNoAccess) {
    const TemporaryHome home;
    writeFile(home.database(), "S");
    fs::permissions(home.database(), fs::perms::none);

    std::optional<bool> unreadable;
    std::optional<bool> readableAgain;
    std::string skipReason;
    // The probe runs on a thread of its own so that dropping capabilities stays contained.
    std::thread worker([&] {
        if (::geteuid() == 0 && !tern::testing::dropPermissionOverrideForThisThread()) {
            skipReason = "running as root and the capabilities that bypass file permissions could "
                         "not be dropped";
            return;
        }
        const int descriptor = ::open(home.database().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            ::close(descriptor);
            skipReason = "this thread can still open a file with no permissions";
            return;
        }
        unreadable = Permissions::hasFullDiskAccess();
        // With the permission back the same thread reads it, so the refusal came from the
        // permission and not from the file.
        fs::permissions(home.database(), fs::perms::owner_read);
        readableAgain = Permissions::hasFullDiskAccess();
    });
    worker.join();

    if (!unreadable) {
        GTEST_SKIP() << skipReason;
    }
    EXPECT_FALSE(*unreadable);
    EXPECT_EQ(readableAgain, true);
}

// --- the message source -------------------------------------------------------------------------

using Kind = tern::SourceError::Kind;
using tern::testing::IPhoneBackupWriter;

const tern::SourceTexts& texts() {
    return tern::SourceTexts::current();
}

void writeDatabase(const fs::path& path) {
    fs::create_directories(path.parent_path());
    tern::testing::MessagesDatabaseBuilder builder(path);
    builder.addHandle("+15550100001");
    builder.close();
}

struct SourceCase {
    const char* name;
    // Prepares the home (and `folder`, a fresh directory beside it) and returns the source.
    std::function<tern::MessageSource(const TemporaryHome&, const fs::path& folder)> prepare;
    // None: readable.
    std::optional<Kind> problem;
    // The problem's sentence, from the folder.
    std::function<std::string(const TemporaryHome&, const fs::path&)> sentence;
    std::optional<tern::ResolvedSource::Kind> resolved;
};

TEST(MessageSourceAccessTest, SaysWhetherTheSourceCanBeReadAndWhyNot) {
    const std::vector<SourceCase> cases = {
        {"nothing at the usual place",
         [](const TemporaryHome&, const fs::path&) { return tern::MessageSource(); },
         Kind::noDefaultDatabase,
         [](const TemporaryHome& home, const fs::path&) {
             return texts().noDefaultDatabase(home.database().string());
         },
         std::nullopt},
        {"the database at the usual place",
         [](const TemporaryHome& home, const fs::path&) {
             writeDatabase(home.database());
             return tern::MessageSource();
         },
         std::nullopt,
         {},
         tern::ResolvedSource::Kind::databaseFile},
        {"an empty file at the usual place",
         [](const TemporaryHome& home, const fs::path&) {
             writeFile(home.database(), "");
             return tern::MessageSource();
         },
         Kind::notADatabase,
         [](const TemporaryHome& home, const fs::path&) {
             return texts().notADatabase(home.database().string());
         },
         std::nullopt},
        {"a chosen copy",
         [](const TemporaryHome&, const fs::path& folder) {
             writeDatabase(folder / "chat.db");
             return tern::MessageSource(folder / "chat.db");
         },
         std::nullopt,
         {},
         tern::ResolvedSource::Kind::databaseFile},
        {"a chosen file that is not there",
         [](const TemporaryHome&, const fs::path& folder) {
             return tern::MessageSource(folder / "gone.db");
         },
         Kind::sourceMissing,
         [](const TemporaryHome&, const fs::path& folder) {
             return texts().sourceMissing((folder / "gone.db").string());
         },
         std::nullopt},
        {"a chosen folder that is no backup",
         [](const TemporaryHome&, const fs::path& folder) {
             writeFile(folder / "notes.txt", "x");
             return tern::MessageSource(folder);
         },
         Kind::notABackup,
         [](const TemporaryHome&, const fs::path& folder) {
             return texts().notABackup(folder.string());
         },
         std::nullopt},
        {"an encrypted backup",
         [](const TemporaryHome&, const fs::path& folder) {
             writeDatabase(folder / "phone.db");
             IPhoneBackupWriter::write(folder / "backup", folder / "phone.db", {.encrypted = true});
             return tern::MessageSource(folder / "backup");
         },
         Kind::backupEncrypted,
         [](const TemporaryHome&, const fs::path& folder) {
             return texts().backupEncrypted((folder / "backup").string());
         },
         std::nullopt},
        {"a backup being written",
         [](const TemporaryHome&, const fs::path& folder) {
             writeDatabase(folder / "phone.db");
             IPhoneBackupWriter::write(folder / "backup", folder / "phone.db",
                                       {.status = IPhoneBackupWriter::Status::unfinished});
             return tern::MessageSource(folder / "backup");
         },
         Kind::backupInProgress,
         [](const TemporaryHome&, const fs::path& folder) {
             return texts().backupInProgress((folder / "backup").string());
         },
         std::nullopt},
        {"a finished backup",
         [](const TemporaryHome&, const fs::path& folder) {
             writeDatabase(folder / "phone.db");
             IPhoneBackupWriter::write(folder / "backup", folder / "phone.db");
             return tern::MessageSource(folder / "backup");
         },
         std::nullopt,
         {},
         tern::ResolvedSource::Kind::iPhoneBackup},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryHome home;
        const TemporaryDirectory folder;
        const tern::MessageSource source = c.prepare(home, folder.path());
        const Permissions::SourceAccess access = Permissions::probeMessageSource(source);
        EXPECT_EQ(access.readable, !c.problem.has_value());
        if (c.problem) {
            ASSERT_TRUE(access.problem);
            EXPECT_EQ(access.problem->kind(), *c.problem);
            EXPECT_EQ(access.problem->description(), c.sentence(home, folder.path()));
        } else {
            EXPECT_FALSE(access.problem) << access.problem->description();
        }
        ASSERT_EQ(access.resolved.has_value(),
                  c.resolved.has_value() || c.problem == Kind::notADatabase);
        if (c.resolved) {
            EXPECT_EQ(access.resolved->kind, *c.resolved);
        }
        // The probe of the usual place and the Full Disk Access answer are one.
        if (source.isDefault()) {
            EXPECT_EQ(Permissions::hasFullDiskAccess(), access.readable);
        }
    }
}

TEST(MessageSourceAccessTest, ABackupResolvesToItsDeviceWithItsNameAndDate) {
    const TemporaryDirectory folder;
    writeDatabase(folder / "phone.db");
    IPhoneBackupWriter::write(folder / "backup", folder / "phone.db",
                              {.deviceName = "Test iPhone", .backupUnixSeconds = 1'700'000'000});
    const Permissions::SourceAccess access =
        Permissions::probeMessageSource(tern::MessageSource(folder / "backup"));
    ASSERT_TRUE(access.readable);
    ASSERT_TRUE(access.resolved && access.resolved->device);
    EXPECT_EQ(access.resolved->device->name, "Test iPhone");
    EXPECT_EQ(access.resolved->device->lastBackup, tern::Date(std::chrono::seconds(1'700'000'000)));
}

TEST(MessageSourceAccessTest, AnUnreadableChosenDatabaseNamesThePermission) {
    const TemporaryDirectory folder;
    writeDatabase(folder / "chat.db");
    fs::permissions(folder / "chat.db", fs::perms::none);
    std::optional<Permissions::SourceAccess> access;
    std::string skipReason;
    std::thread worker([&] {
        if (::geteuid() == 0 && !tern::testing::dropPermissionOverrideForThisThread()) {
            skipReason = "running as root and the capabilities that bypass file permissions could "
                         "not be dropped";
            return;
        }
        access = Permissions::probeMessageSource(tern::MessageSource(folder / "chat.db"));
    });
    worker.join();
    fs::permissions(folder / "chat.db", fs::perms::owner_all);
    if (!access) {
        GTEST_SKIP() << skipReason;
    }
    EXPECT_FALSE(access->readable);
    ASSERT_TRUE(access->problem);
    EXPECT_EQ(access->problem->kind(), Kind::permissionDenied);
    EXPECT_EQ(access->problem->description(),
              texts().permissionDenied((folder / "chat.db").string()));
}

} // namespace
} // namespace vuvo
