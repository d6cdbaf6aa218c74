#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceTexts.h"
#include "core/support/ISO8601.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/IPhoneBackupWriter.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vuvo {

void PrintTo(const ActionResult& result, std::ostream* out);

namespace testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tern::testing::IPhoneBackupWriter;
using Need = AppModel::SourceNeed;

const tern::SourceTexts& texts() {
    return tern::SourceTexts::current();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

const QString waitsPrefix = QStringLiteral("collection waits for the Messages database: ");

QCoro::Task<void> keepResult(QCoro::Task<ActionResult> action,
                             std::shared_ptr<std::optional<ActionResult>> result) {
    *result = co_await std::move(action);
}

// The model over the message source the settings choose: iPhone backups and copies the test
// writes from its database of three messages from a known contact, and the real probe.
class AppModelSourceTest : public AppModelTest {
public:
    AppModel& startFromSettings(const Preparation& prepare = {}) {
        ModelSetup setup;
        setup.sourceFromSettings = true;
        return start(setup, prepare);
    }

    ActionResult perform(QCoro::Task<ActionResult> action) {
        const auto result = std::make_shared<std::optional<ActionResult>>();
        run(keepResult(std::move(action), result));
        if (!*result) {
            ADD_FAILURE() << "the action did not end";
            return ActionResult::failure(QStringLiteral("The action did not end."));
        }
        return **result;
    }

    fs::path backupFolder(const std::string& name = "00008110-000A1B2C3D4E5F60") const {
        return m_directory / "backups" / name;
    }

    // A backup of the test's database.
    fs::path backUp(IPhoneBackupWriter::Options options = {},
                    const std::string& name = "00008110-000A1B2C3D4E5F60") {
        const fs::path folder = backupFolder(name);
        IPhoneBackupWriter::write(folder, m_database, options);
        return folder;
    }

    static Preparation choosing(const fs::path& path) {
        return [path](tern::Defaults& settings) {
            tern::MessageSourcePreferences(settings).choose(path);
        };
    }

    bool loggedWaiting(const QString& reason) const {
        return logged(QStringLiteral("collector")).contains(waitsPrefix + reason);
    }
};

// --- what blocks collection, one case each --------------------------------------------------

struct BlockCase {
    const char* name;
    // Writes what the source is to be and returns the path to choose; none: nothing chosen.
    std::function<std::optional<fs::path>(AppModelSourceTest&)> prepare;
    // The sentence, from the chosen path (or the usual place when nothing is chosen).
    std::function<std::string(const fs::path&)> reason;
    Need need;
    // The icon asks for attention (the flash runs).
    bool attention;
};

void PrintTo(const BlockCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class AppModelBlockTest : public AppModelSourceTest,
                          public ::testing::WithParamInterface<BlockCase> {};

TEST_P(AppModelBlockTest, TheBlockedReasonAndItsLogLineSayWhatIsWrong) {
    const BlockCase& testCase = GetParam();
    const std::optional<fs::path> chosen = testCase.prepare(*this);
    AppModel& model = chosen ? startFromSettings(choosing(*chosen)) : startFromSettings();
    const fs::path shown = chosen ? *chosen : tern::ChatDatabaseSnapshot::defaultSourcePath();
    const QString reason = q(testCase.reason(shown));

    EXPECT_EQ(passLoopWait(), Clock::Duration(30s));
    EXPECT_FALSE(model.hasFullDiskAccess());
    EXPECT_EQ(model.blockedReason(), reason);
    EXPECT_EQ(model.sourceNeed(), testCase.need);
    EXPECT_EQ(model.needsAttention(), testCase.attention);
    EXPECT_EQ(model.isFlashRunning(), testCase.attention);
    EXPECT_TRUE(loggedWaiting(reason))
        << logged(QStringLiteral("collector")).join(u"\n").toStdString();
    // Said once, not at every look.
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(logged(QStringLiteral("collector")).count(waitsPrefix + reason), 1);
    EXPECT_EQ(requests(digestPath), 0u) << "no scan runs";
    EXPECT_EQ(model.consecutiveFailures(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AppModelBlockTest,
    ::testing::Values(
        BlockCase{"NothingAtTheUsualPlaceAndNothingChosen",
                  [](AppModelSourceTest&) { return std::optional<fs::path>(); },
                  [](const fs::path& path) { return texts().noDefaultDatabase(path.string()); },
                  Need::source, true},
        BlockCase{"TheChosenFileIsMissing",
                  [](AppModelSourceTest& test) {
                      return std::optional<fs::path>(test.m_directory / "gone" / "chat.db");
                  },
                  [](const fs::path& path) { return texts().sourceMissing(path.string()); },
                  Need::source, true},
        BlockCase{"TheChosenFileCannotBeRead",
                  [](AppModelSourceTest& test) {
                      const fs::path loop = test.m_directory / "loop.db";
                      fs::create_symlink(loop, loop);
                      return std::optional<fs::path>(loop);
                  },
                  [](const fs::path& path) {
                      return texts().sourceUnreadable(path.string(),
                                                      "Too many levels of symbolic links.");
                  },
                  Need::source, true},
        BlockCase{"TheBackupIsEncrypted",
                  [](AppModelSourceTest& test) {
                      return std::optional<fs::path>(test.backUp({.encrypted = true}));
                  },
                  [](const fs::path& path) { return texts().backupEncrypted(path.string()); },
                  Need::unencryptedBackup, true},
        BlockCase{"TheFolderIsNoBackup",
                  [](AppModelSourceTest& test) {
                      const fs::path folder = test.m_directory / "Documents";
                      fs::create_directories(folder / "Photos");
                      return std::optional<fs::path>(folder);
                  },
                  [](const fs::path& path) { return texts().notABackup(path.string()); },
                  Need::source, true},
        // Nobody has anything to do: the backup is read once it has finished.
        BlockCase{"TheBackupIsStillBeingWritten",
                  [](AppModelSourceTest& test) {
                      return std::optional<fs::path>(
                          test.backUp({.status = IPhoneBackupWriter::Status::unfinished}));
                  },
                  [](const fs::path& path) { return texts().backupInProgress(path.string()); },
                  Need::finishedBackup, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- reading from a backup --------------------------------------------------------------------

TEST_F(AppModelSourceTest, ChoosingABackupScansItAtOnceAndSaysWhatIsInUse) {
    AppModel& model = startFromSettings();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    ASSERT_FALSE(model.hasFullDiskAccess());
    const fs::path backup =
        backUp({.deviceName = "Test iPhone", .backupUnixSeconds = 1'700'000'000});
    QSignalSpy access(&model, &AppModel::hasFullDiskAccessChanged);

    const ActionResult result = perform(model.chooseMessageSource(q(backup)));

    EXPECT_TRUE(result.succeeded()) << result.error->toStdString();
    EXPECT_EQ(result.notes,
              (QStringList{QStringLiteral("The Messages source is now %1.").arg(q(backup)),
                           QStringLiteral("Messages source: %1.").arg(q(backup)),
                           QStringLiteral("Reading an iPhone backup of \u201CTest iPhone\u201D, "
                                          "made 2023-11-14T22:13:20Z.")}));
    EXPECT_EQ(access.count(), 1);
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_EQ(model.sourceNeed(), Need::nothing);
    EXPECT_EQ(model.blockedReason(), std::nullopt);
    EXPECT_EQ(rig().settings.string("messages.source"), backup.string());
    // The log names the kind and the date, never the device's name.
    EXPECT_TRUE(logged(QStringLiteral("collector"))
                    .contains(QStringLiteral("reading messages from an iPhone backup made "
                                             "2023-11-14T22:13:20Z")));
    EXPECT_FALSE(logged(QStringLiteral("collector")).join(u"\n").contains(u"Test iPhone"));

    // The loop's blocked wait ends at once, and the scan reads the backup.
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    ASSERT_FALSE(model.collector().history().isEmpty());
    EXPECT_EQ(model.collector().history().front().error, std::nullopt);
}

TEST_F(AppModelSourceTest, AFolderOfSeveralBackupsOffersItsDevicesAndReadsTheOneChosen) {
    AppModel& model = startFromSettings();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    backUp({.deviceName = "Work Phone", .backupUnixSeconds = 1'700'000'000},
           "00008110-000A1B2C3D4E5F60");
    backUp({.deviceName = "Home Phone", .backupUnixSeconds = 1'700'003'600},
           "00008120-000B2C3D4E5F6071");
    const fs::path folder = m_directory / "backups";

    const ActionResult listed = perform(model.chooseMessageSource(q(folder)));
    EXPECT_EQ(listed.error, q(texts().severalDevices(folder.string(), 2)));
    EXPECT_EQ(model.sourceNeed(), Need::device);
    EXPECT_TRUE(listed.notes.contains(
        QStringLiteral("\u201CWork Phone\u201D (folder 00008110-000A1B2C3D4E5F60), last backup "
                       "2023-11-14T22:13:20Z.")))
        << listed.notes.join(u"\n").toStdString();
    EXPECT_TRUE(listed.notes.contains(
        QStringLiteral("\u201CHome Phone\u201D (folder 00008120-000B2C3D4E5F6071), last backup "
                       "2023-11-14T23:13:20Z.")));
    ASSERT_EQ(model.sourceDevices().size(), 2u);
    EXPECT_EQ(model.sourceDevices()[1].name, "Home Phone");

    // A name no backup there has is refused and not stored.
    const ActionResult unknown = perform(model.chooseBackupDevice(QStringLiteral("Old Phone")));
    EXPECT_EQ(unknown.error, q(texts().deviceNotFound(folder.string())));
    EXPECT_FALSE(rig().settings.contains("messages.sourceDevice"));
    EXPECT_EQ(model.sourceNeed(), Need::device);

    const ActionResult chosen = perform(model.chooseBackupDevice(QStringLiteral("Home Phone")));
    EXPECT_TRUE(chosen.succeeded()) << chosen.error->toStdString();
    EXPECT_EQ(rig().settings.string("messages.sourceDevice"), "Home Phone");
    EXPECT_TRUE(chosen.notes.contains(QStringLiteral(
        "Reading an iPhone backup of \u201CHome Phone\u201D, made 2023-11-14T23:13:20Z.")));
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));

    // By its folder name too.
    const ActionResult byFolder =
        perform(model.chooseBackupDevice(QStringLiteral("00008110-000A1B2C3D4E5F60")));
    EXPECT_TRUE(byFolder.succeeded());
    EXPECT_TRUE(byFolder.notes.contains(QStringLiteral(
        "Reading an iPhone backup of \u201CWork Phone\u201D, made 2023-11-14T22:13:20Z.")));
}

TEST_F(AppModelSourceTest, ABackupBeingWrittenIsReadOnceItHasFinishedWithoutAFailureCounted) {
    const fs::path backup = backUp({.status = IPhoneBackupWriter::Status::unfinished});
    AppModel& model = startFromSettings(choosing(backup));
    ASSERT_EQ(passLoopWait(), Clock::Duration(30s));
    ASSERT_EQ(model.sourceNeed(), Need::finishedBackup);
    EXPECT_EQ(requests(digestPath), 0u);

    // Still being written at the second look; it finishes while the loop waits, and the next
    // turn looks again, by itself.
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(requests(digestPath), 0u);
    backUp();
    advance(30s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    EXPECT_EQ(model.consecutiveFailures(), 0);
}

TEST_F(AppModelSourceTest, ASourceThatGoesAwayBlocksCollectionInsteadOfFailingScans) {
    const fs::path copy = m_directory / "copy" / "chat.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(m_database, copy);
    AppModel& model = startFromSettings(choosing(copy));
    ASSERT_EQ(passLoopWait(), Clock::Duration(900s));
    ASSERT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));

    fs::remove(copy);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(model.blockedReason(), q(texts().sourceMissing(copy.string())));
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(model.collector().history().size(), 1) << "no failed scan is recorded";
}

// --- changing the source ----------------------------------------------------------------------

TEST_F(AppModelSourceTest, AnotherSourceStartsCollectionOverAndTheSameOneDoesNot) {
    const fs::path backup = backUp();
    AppModel& model = startFromSettings(choosing(backup));
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    ASSERT_EQ(model.watermarks().watermark(), knownMessages);
    ASSERT_TRUE(model.watermarks().backfillDone());

    // The same source again: the cursors stay.
    const ActionResult same = perform(model.chooseMessageSource(q(backup)));
    EXPECT_TRUE(same.succeeded());
    EXPECT_EQ(model.watermarks().watermark(), knownMessages);
    EXPECT_FALSE(same.notes.contains(
        QStringLiteral("Collection starts over from the newest message of this source.")));

    // A copy of a Mac's database counts its rows in its own way.
    const ActionResult other = perform(model.chooseDatabaseFile(q(m_database)));
    EXPECT_TRUE(other.succeeded()) << other.error->toStdString();
    EXPECT_TRUE(other.notes.contains(
        QStringLiteral("Collection starts over from the newest message of this source.")));
    EXPECT_TRUE(other.notes.contains(QStringLiteral("Reading a Messages database file.")));
    EXPECT_EQ(model.watermarks().watermark(), 0);
    EXPECT_FALSE(model.watermarks().backfillDone());
}

TEST_F(AppModelSourceTest, TheDefaultSourceForgetsTheChoice) {
    const fs::path backup = backUp();
    AppModel& model = startFromSettings(choosing(backup));
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    rig().settings.setString("messages.sourceDevice", "Test iPhone");

    const ActionResult result = perform(model.useDefaultMessageSource());

    EXPECT_FALSE(rig().settings.contains("messages.source"));
    EXPECT_FALSE(rig().settings.contains("messages.sourceDevice"));
    EXPECT_TRUE(model.messageSource().isDefault());
    const fs::path usual = tern::ChatDatabaseSnapshot::defaultSourcePath();
    EXPECT_EQ(result.error, q(texts().noDefaultDatabase(usual.string())));
    EXPECT_EQ(result.notes.front(),
              QStringLiteral("The Messages source is now the database at its usual place, %1.")
                  .arg(q(usual)));
    EXPECT_EQ(model.sourceNeed(), Need::source);
}

TEST_F(AppModelSourceTest, ChoicesThatCannotBeRightAreRefusedAndNotStored) {
    AppModel& model = startFromSettings();
    const fs::path folder = m_directory / "backups";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::function<QCoro::Task<ActionResult>()> action;
        QString error;
        // What "messages.source" holds afterwards: what the case chose itself, if anything.
        std::optional<std::string> source = std::nullopt;
    };
    const std::vector<Case> cases{
        {"a folder as the database file", [&] { return model.chooseDatabaseFile(q(folder)); },
         QStringLiteral("%1 is a folder, not a database file: choose it as an iPhone backup "
                        "folder.")
             .arg(q(folder))},
        {"a file as the backup folder", [&] { return model.chooseBackupFolder(q(m_database)); },
         QStringLiteral("%1 is a file, not a backup folder: choose it as a database file.")
             .arg(q(m_database))},
        {"a path that is not absolute",
         [&] { return model.chooseMessageSource(QStringLiteral("backups/chat.db")); },
         QStringLiteral("Give the Messages source as a full path, one that starts with /.")},
        {"a device of a database file",
         [&] {
             tern::MessageSourcePreferences(rig().settings).choose(m_database);
             return model.chooseBackupDevice(QStringLiteral("Test iPhone"));
         },
         QStringLiteral("%1 is a database file, not a folder of iPhone backups: there is no "
                        "device to choose.")
             .arg(q(m_database)),
         m_database.string()},
        {"a device with nothing chosen",
         [&] { return model.chooseBackupDevice(QStringLiteral("Test iPhone")); },
         QStringLiteral("Choose a folder of iPhone backups first: the device is picked among its "
                        "backups.")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ActionResult result = perform(testCase.action());
        EXPECT_EQ(result, ActionResult::failure(testCase.error));
        EXPECT_EQ(model.lastActionError(), testCase.error);
        EXPECT_EQ(rig().settings.string("messages.source"), testCase.source);
        EXPECT_FALSE(rig().settings.contains("messages.sourceDevice"));
        tern::MessageSourcePreferences(rig().settings).useDefault();
    }
}

TEST_F(AppModelSourceTest, ARecheckFindsWhatChangedAndSaysWhatIsInUse) {
    const fs::path copy = m_directory / "copy" / "chat.db";
    AppModel& model = startFromSettings(choosing(copy));
    ASSERT_FALSE(model.hasFullDiskAccess());
    const ActionResult missing = perform(model.recheckMessageSource());
    EXPECT_EQ(missing.error, q(texts().sourceMissing(copy.string())));
    EXPECT_EQ(missing.notes, QStringList{QStringLiteral("Messages source: %1.").arg(q(copy))});

    fs::create_directories(copy.parent_path());
    fs::copy_file(m_database, copy);
    QSignalSpy changed(&model, &AppModel::messageSourceChanged);
    const ActionResult found = perform(model.recheckMessageSource());
    EXPECT_TRUE(found.succeeded());
    EXPECT_EQ(found.notes, (QStringList{QStringLiteral("Messages source: %1.").arg(q(copy)),
                                        QStringLiteral("Reading a Messages database file.")}));
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_GE(changed.count(), 1);
}

} // namespace
} // namespace testing
} // namespace vuvo
