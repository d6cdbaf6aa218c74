#include "CollectCommand.h"
#include "core/messages/MessagesCollector.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tern::collect {
namespace {

using testing::IPhoneBackupWriter;
using testing::MessagesDatabaseBuilder;
using testing::TemporaryDirectory;

struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> error; // a part of the UsageError's description
};

void PrintTo(const ParseCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class ParseArgumentsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgumentsTest, AcceptsOrExplains) {
    const ParseCase& testCase = GetParam();
    if (testCase.error) {
        try {
            parseArguments(testCase.arguments);
            FAIL() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(error.description().find(*testCase.error), std::string::npos)
                << error.description();
        }
    } else {
        EXPECT_NO_THROW(parseArguments(testCase.arguments));
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseArgumentsTest,
    ::testing::Values(
        ParseCase{"DatabaseOnly", {"--db", "x.db"}, std::nullopt},
        ParseCase{"Everything",
                  {"--db", "x.db", "--mode", "metadataOnly", "--scope", "knownContactsOnly",
                   "--hints", "h.txt", "--direction", "forward", "--from", "-5", "--batch", "7"},
                  std::nullopt},
        ParseCase{"BackupDevice", {"--db", "Backup", "--device", "Anna's iPhone"}, std::nullopt},
        ParseCase{"EmptyDevice", {"--db", "Backup", "--device", ""}, "folder name or a device"},
        ParseCase{"NoDatabase", {"--mode", "withBodies"}, "--db PATH is required"},
        ParseCase{"MissingValue", {"--db"}, "needs a value"},
        ParseCase{"UnknownOption", {"--db", "x", "--fast", "1"}, "Unknown option --fast"},
        ParseCase{"BadMode", {"--db", "x", "--mode", "WithBodies"}, "withBodies or metadataOnly"},
        ParseCase{"BadScope", {"--db", "x", "--scope", "all"}, "allThreads or knownContactsOnly"},
        ParseCase{"BadDirection", {"--db", "x", "--direction", "up"}, "backfill or forward"},
        ParseCase{"BadFrom", {"--db", "x", "--from", "12abc"}, "whole number"},
        ParseCase{"ZeroBatch", {"--db", "x", "--batch", "0"}, "at least 1"},
        ParseCase{"HugeBatch", {"--db", "x", "--batch", "99999999999"}, "at least 1"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ParseArguments, DefaultsAndValues) {
    const CommandLine defaults = parseArguments({"--db", "x.db"});
    EXPECT_EQ(defaults.databasePath, "x.db");
    EXPECT_EQ(defaults.walk.mode, CollectionMode::withBodies);
    EXPECT_EQ(defaults.walk.scope, ThreadScope::allThreads);
    EXPECT_EQ(defaults.walk.direction, Direction::backfill);
    EXPECT_EQ(defaults.walk.from, std::nullopt);
    EXPECT_EQ(defaults.walk.batchLimit, 500);
    EXPECT_EQ(defaults.device, std::nullopt);
    EXPECT_EQ(parseArguments({"--db", "Backup", "--device", "bbbb"}).device, "bbbb");

    const CommandLine set = parseArguments({"--db", "x.db", "--direction", "forward", "--from",
                                            "42", "--batch", "3", "--mode", "metadataOnly"});
    EXPECT_EQ(set.walk.direction, Direction::forward);
    EXPECT_EQ(set.walk.from, 42);
    EXPECT_EQ(set.walk.batchLimit, 3);
    EXPECT_EQ(set.walk.mode, CollectionMode::metadataOnly);
}

TEST(ReadHints, TrimsAndSkipsBlankLines) {
    TemporaryDirectory dir;
    std::ofstream(dir / "hints.txt") << "5550100101\n\n  friend@example.com \r\n\t\n5550100102";
    EXPECT_EQ(readHints((dir / "hints.txt").string()),
              (std::unordered_set<std::string>{"5550100101", "friend@example.com", "5550100102"}));
    EXPECT_THROW(readHints((dir / "absent.txt").string()), FileSystemError);
}

// Twelve messages in two conversations, one of them joined to both, one group event.
class CollectRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        MessagesDatabaseBuilder db(m_path);
        const auto known = db.addHandle("+1 555 010 0101");
        const auto other = db.addHandle("5550100102");
        const auto c1 = db.addChat("c1", 45, {known});
        const auto c2 = db.addChat("c2", 45, {other});
        for (int i = 1; i <= 12; ++i) {
            MessagesDatabaseBuilder::Message message{.text = "message " + std::to_string(i),
                                                     .handleID = i % 2 == 0 ? known : other};
            message.chatIDs = {i % 2 == 0 ? c1 : c2};
            if (i == 7) {
                message.chatIDs = {c1, c2};
            }
            if (i == 9) {
                message.itemType = 1;
            }
            db.addMessage(message);
        }
    }

    struct Output {
        int status;
        std::vector<nlohmann::json> records;
        std::string err;
    };

    Output runWith(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--db", m_path.string()});
        std::ostringstream out;
        std::ostringstream err;
        Output output{run(arguments, out, err), {}, err.str()};
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) {
            output.records.push_back(nlohmann::json::parse(line));
        }
        return output;
    }

    static nlohmann::json totals(const Output& output) { return nlohmann::json::parse(output.err); }

    TemporaryDirectory m_dir;
    std::filesystem::path m_path = m_dir / "chat.db";
};

TEST_F(CollectRunTest, BackfillPrintsEveryRecordNewestFirst) {
    const Output output = runWith({"--batch", "5"});
    ASSERT_EQ(output.status, 0) << output.err;
    ASSERT_EQ(output.records.size(), 12U) << "11 messages, one of them in two conversations";
    EXPECT_EQ(output.records.front()["rowID"], 12);
    EXPECT_EQ(output.records.back()["rowID"], 1);
    for (std::size_t i = 1; i < output.records.size(); ++i) {
        EXPECT_GE(output.records[i - 1]["rowID"], output.records[i]["rowID"]);
    }
    EXPECT_EQ(output.records.front()["body"], "message 12");
    EXPECT_EQ(output.records.front()["sentAt"], "2023-03-08T20:26:40Z");

    const auto summary = totals(output);
    EXPECT_EQ(summary["scanned"], 13);
    EXPECT_EQ(summary["collected"], 12);
    EXPECT_EQ(summary["skippedNotUserContent"], 1);
    EXPECT_EQ(summary["skippedOutOfScope"], 0);
    EXPECT_EQ(summary["skippedUndecodable"], 0);
    EXPECT_EQ(summary["batches"], 3);
    EXPECT_EQ(summary["lastCursor"], 1);
}

TEST_F(CollectRunTest, ForwardFromACursorWithScopeAndMetadataOnly) {
    std::ofstream(m_dir / "hints.txt") << "5550100101\n";
    const Output output =
        runWith({"--direction", "forward", "--from", "6", "--scope", "knownContactsOnly", "--hints",
                 (m_dir / "hints.txt").string(), "--mode", "metadataOnly"});
    ASSERT_EQ(output.status, 0) << output.err;
    std::vector<std::int64_t> rows;
    for (const auto& record : output.records) {
        rows.push_back(record["rowID"]);
        EXPECT_FALSE(record.contains("body"));
    }
    // 7 is in both conversations: only its row in the known person's conversation is in scope.
    EXPECT_EQ(rows, (std::vector<std::int64_t>{7, 8, 10, 12}));
    const auto summary = totals(output);
    EXPECT_EQ(summary["lastCursor"], 12);
    EXPECT_EQ(summary["skippedOutOfScope"], 2);
    EXPECT_EQ(summary["batches"], 1);
}

TEST_F(CollectRunTest, ErrorsPrintTheirDescriptionAndExitOne) {
    std::ostringstream out;
    std::ostringstream err;
    const std::string missing = (m_dir / "nothing.db").string();
    EXPECT_EQ(run({"--db", missing}, out, err), 1);
    EXPECT_EQ(err.str(), "Messages database not found at " + missing + "\n");
    EXPECT_TRUE(out.str().empty());

    std::ostringstream usageErr;
    EXPECT_EQ(run({"--batch", "0"}, out, usageErr), 2);
    EXPECT_NE(usageErr.str().find("usage: vuvo-collect"), std::string::npos);
}

TEST_F(CollectRunTest, DatabaseWithoutTheMessageTableIsRefused) {
    const auto path = m_dir / "empty.db";
    MessagesDatabaseBuilder(path, {.messageTable = false}).close();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run({"--db", path.string()}, out, err), 1);
    EXPECT_TRUE(err.str().starts_with("chat.db schema unexpected: table `message` not found."));
}

TEST_F(CollectRunTest, LiveDatabaseIsNeverWritten) {
    const auto before = std::filesystem::last_write_time(m_path);
    const auto sizeBefore = std::filesystem::file_size(m_path);
    ASSERT_EQ(runWith({}).status, 0);
    EXPECT_EQ(std::filesystem::last_write_time(m_path), before);
    EXPECT_EQ(std::filesystem::file_size(m_path), sizeBefore);
    EXPECT_FALSE(std::filesystem::exists(m_path.string() + "-journal"));
}

TEST_F(CollectRunTest, ReadsAnIPhoneBackupAsItReadsTheDatabase) {
    const Output fromFile = runWith({});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    const auto backup = m_dir / "Backup" / "00008110-000A1B2C3D4E5F60";
    IPhoneBackupWriter::write(backup, m_path);

    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run({"--db", backup.string()}, out, err), 0) << err.str();
    std::vector<nlohmann::json> records;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        records.push_back(nlohmann::json::parse(line));
    }
    EXPECT_EQ(records, fromFile.records);
    EXPECT_EQ(nlohmann::json::parse(err.str()), totals(fromFile));
}

TEST_F(CollectRunTest, AFolderOfSeveralBackupsListsThemAndReadsTheOneChosen) {
    const auto folder = m_dir / "Backup";
    IPhoneBackupWriter::write(folder / "aaaa-first", m_path,
                              {.deviceName = "Anna's iPhone", .backupUnixSeconds = 1'710'000'000});
    IPhoneBackupWriter::write(folder / "bbbb-second", m_path,
                              {.deviceName = "Work\x1b[31m Phone",
                               .backupUnixSeconds = 1'700'000'000,
                               .status = IPhoneBackupWriter::Status::unfinished});

    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run({"--db", folder.string()}, out, err), 1);
    EXPECT_TRUE(out.str().empty());
    EXPECT_EQ(err.str(),
              "The folder " + folder.string() +
                  " holds the backups of 2 devices: choose one of them.\n"
                  "  aaaa-first  \"Anna's iPhone\"  last backup 2024-03-09T16:00:00Z\n"
                  "  bbbb-second  \"Work?[31m Phone\"  last backup 2023-11-14T22:13:20Z, not "
                  "finished\n"
                  "Choose one with --device and its folder name or its name.\n");
    // The property lists name a serial number and a phone number; neither is ever shown.
    EXPECT_EQ(err.str().find("F2LXQ0000FAK"), std::string::npos);
    EXPECT_EQ(err.str().find("555"), std::string::npos);

    std::ostringstream chosenOut;
    std::ostringstream chosenErr;
    EXPECT_EQ(run({"--db", folder.string(), "--device", "Anna's iPhone"}, chosenOut, chosenErr), 0)
        << chosenErr.str();
    EXPECT_NE(chosenOut.str().find("\"rowID\":12"), std::string::npos);

    std::ostringstream busyOut;
    std::ostringstream busyErr;
    EXPECT_EQ(run({"--db", folder.string(), "--device", "bbbb-second"}, busyOut, busyErr), 1);
    EXPECT_EQ(busyErr.str(), "The iPhone backup at " + (folder / "bbbb-second").string() +
                                 " is still being written; it is read at the first scan after "
                                 "it has finished.\n");
}

TEST_F(CollectRunTest, AnEncryptedBackupSaysHowToMakeOneThatCanBeRead) {
    const auto backup = m_dir / "Backup" / "device";
    IPhoneBackupWriter::write(backup, m_path, {.encrypted = true});
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run({"--db", backup.string()}, out, err), 1);
    EXPECT_TRUE(err.str().starts_with("This iPhone backup is encrypted")) << err.str();
    EXPECT_NE(err.str().find("idevicebackup2 backup --full"), std::string::npos);
    EXPECT_TRUE(out.str().empty());
}

#if defined(__linux__)
// ---------------------------------------------------------------------------------------------
// The pipe the lines go into

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(m_ends), 0); }
    void TearDown() override {
        ::close(m_ends[0]);
        ::close(m_ends[1]);
    }
    int writeEnd() const { return m_ends[1]; }
    int capacity() const { return ::fcntl(m_ends[1], F_GETPIPE_SZ); }

private:
    int m_ends[2] = {-1, -1};
};

TEST_F(PipeTest, IsWidenedToHoldAMebibyte) {
    ASSERT_LT(capacity(), static_cast<int>(widePipeBytes));

    EXPECT_EQ(widenPipe(writeEnd()), widePipeBytes);
    EXPECT_EQ(capacity(), static_cast<int>(widePipeBytes));
}

TEST_F(PipeTest, IsNeverNarrowed) {
    const int before = capacity();
    ASSERT_GT(before, 4096);

    EXPECT_EQ(widenPipe(writeEnd(), 4096), static_cast<std::size_t>(before));
    EXPECT_EQ(capacity(), before);
}

TEST(WidenPipe, LeavesAFileAlone) {
    TemporaryDirectory folder;
    const std::string path = (folder / "lines").string();
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);

    EXPECT_EQ(widenPipe(descriptor), 0u);
    EXPECT_EQ(::write(descriptor, "x", 1), 1);
    ::close(descriptor);
}
#endif

} // namespace
} // namespace tern::collect
