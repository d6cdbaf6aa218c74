#include "VuvoVuvad/platform/Permissions.h"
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
    TemporaryHome()
        : m_previous(qgetenv("HOME")) {
        qputenv("HOME", QFile::encodeName(QString::fromStdString(m_directory.path().string())));
    }
    ~TemporaryHome() { qputenv("HOME", m_previous); }

    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    fs::path messagesFolder() const { return m_directory / "Library" / "Messages"; }
    fs::path database() const { return messagesFolder() / "chat.db"; }

private:
    TemporaryDirectory m_directory;
    QByteArray m_previous;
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

} // namespace
} // namespace vuvo
