#include "VuvoVuvad/collection/CollectorService.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceTexts.h"
#include "tests/app/collection/CollectorServiceFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/IPhoneBackupWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vuvo::testing {
namespace {

namespace fs = std::filesystem;
using tern::testing::IPhoneBackupWriter;
using Write = RecordingDefaults::Write;

const QString replacedNotice = QStringLiteral(
    "The Messages database was replaced since the last scan: its row ids now end below the stored "
    "watermark, so the cursors were rewound and the whole history is read again.");

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// Scans of an iPhone backup chosen in the settings, as the application runs them: the phone's
// database is written by the test (at m_source), and each "backup" copies it into the backup
// folder the way idevicebackup2 leaves one.
class SourceTest : public CollectorServiceTest {
protected:
    void SetUp() override {
        CollectorServiceTest::SetUp();
        m_backup = m_directory / "backups" / "00008110-000A1B2C3D4E5F60";
        // No fixed database: every scan reads what the settings choose.
        m_service = std::make_unique<CollectorService>(
            m_watermarks, ingestClient(), m_defaults, m_clock, m_log,
            CollectorService::Options{std::nullopt, m_snapshots});
        tern::MessageSourcePreferences(m_defaults).choose(m_backup);
        m_defaults.clearWrites();
    }

    // A new conversation with someone new, and `count` messages from them.
    std::int64_t addPhoneMessages(int count) {
        const std::int64_t handle = addHandle("+1555010000" + std::to_string(++m_people));
        return addMessages(addChat({handle}), handle, count);
    }

    // A backup of the phone as it is now, into the same folder: a new backup of the same phone.
    void backUp(IPhoneBackupWriter::Options options = {}) {
        IPhoneBackupWriter::write(m_backup, m_source, options);
    }

    std::vector<std::int64_t> uploadedRowIDs() const {
        std::vector<std::int64_t> ids;
        for (const Upload& upload : uploads()) {
            const std::vector<std::int64_t> batch = upload.rowIDs();
            ids.insert(ids.end(), batch.begin(), batch.end());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    bool noticed(const QString& message) const {
        const auto entries = loggedEntries();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.level == LogLevel::notice && entry.message == message;
        });
    }

    fs::path m_backup;
    int m_people = 0;
};

TEST_F(SourceTest, TheSourceIsTheOneTheSettingsChoose) {
    EXPECT_EQ(service().source().path(), m_backup);
    tern::MessageSourcePreferences(m_defaults).useDefault();
    EXPECT_TRUE(service().source().isDefault());
}

TEST_F(SourceTest, ANewBackupOfTheSamePhoneIsReadAtTheNextScanAndTheCursorsCarryOn) {
    addPhoneMessages(30);
    backUp();
    const auto first = scan();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->error, std::nullopt);
    EXPECT_EQ(uploadedRowIDs(), range(1, 30));
    ASSERT_EQ(m_watermarks.watermark(), 30);
    server().clearReceived();

    // The phone got five messages more, and a new backup replaced the old one in its folder.
    addPhoneMessages(5);
    backUp({.backupUnixSeconds = 1'700'086'400});
    const auto second = scan();

    ASSERT_TRUE(second);
    EXPECT_EQ(second->error, std::nullopt);
    EXPECT_EQ(uploadedRowIDs(), range(31, 35)) << "only what the new backup added is sent";
    EXPECT_EQ(m_watermarks.watermark(), 35);
    EXPECT_FALSE(noticed(replacedNotice));
    EXPECT_EQ(snapshotDirectories(), std::vector<std::string>{});
}

TEST_F(SourceTest, APhoneRestoredFromScratchStartsItsRowIDsOverAndTheCursorsRewind) {
    addPhoneMessages(30);
    backUp();
    ASSERT_TRUE(scan());
    ASSERT_EQ(m_watermarks.watermark(), 30);
    server().clearReceived();

    // A replaced phone: a new database whose row ids start at 1 again.
    replaceDatabase();
    addPhoneMessages(10);
    backUp({.backupUnixSeconds = 1'700'086'400});
    const auto summary = scan();

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, std::nullopt);
    EXPECT_TRUE(noticed(replacedNotice));
    EXPECT_EQ(uploadedRowIDs(), range(1, 10)) << "the whole new history is read";
    EXPECT_EQ(m_watermarks.watermark(), 10);
    EXPECT_TRUE(m_watermarks.backfillDone());
}

TEST_F(SourceTest, ABackupStillBeingWrittenIsSkippedUntilTheNextScanWithoutAFailure) {
    addPhoneMessages(12);
    backUp({.status = IPhoneBackupWriter::Status::unfinished});
    const QString sentence =
        QString::fromStdString(tern::SourceTexts::current().backupInProgress(m_backup.string()));

    const auto skipped = scan();

    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->transient);
    EXPECT_EQ(skipped->error, sentence);
    EXPECT_EQ(skipped->scanned, 0);
    EXPECT_EQ(service().lastError(), std::nullopt) << "nothing failed";
    EXPECT_TRUE(noticed(QStringLiteral("scan skipped until the next one: ") + sentence));
    const auto entries = loggedEntries();
    EXPECT_FALSE(std::any_of(entries.begin(), entries.end(),
                             [](const auto& entry) { return entry.level == LogLevel::error; }));
    EXPECT_TRUE(uploads().empty()) << "a backup being written is never read";
    EXPECT_EQ(m_defaults.writes(), std::vector<Write>{}) << "no cursor moves, nothing is counted";
    EXPECT_EQ(snapshotDirectories(), std::vector<std::string>{});

    // The backup finished: the next scan reads all of it.
    backUp();
    const auto next = scan();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->transient);
    EXPECT_EQ(next->error, std::nullopt);
    EXPECT_EQ(uploadedRowIDs(), range(1, 12));
}

TEST_F(SourceTest, TheChosenDeviceOfAFolderOfBackupsIsRead) {
    // Two phones' backups side by side; the second has other messages.
    const fs::path folder = m_directory / "backups";
    addPhoneMessages(4);
    IPhoneBackupWriter::write(folder / "00008110-000A1B2C3D4E5F60", m_source,
                              {.deviceName = "Work Phone"});
    replaceDatabase();
    addPhoneMessages(7);
    IPhoneBackupWriter::write(folder / "00008120-000B2C3D4E5F6071", m_source,
                              {.deviceName = "Home Phone"});
    tern::MessageSourcePreferences preferences(m_defaults);
    preferences.choose(folder);

    // None chosen yet: the scan fails with the sentence that asks for one.
    const auto undecided = scan();
    ASSERT_TRUE(undecided);
    EXPECT_EQ(undecided->error, QString::fromStdString(tern::SourceTexts::current().severalDevices(
                                    folder.string(), 2)));
    EXPECT_FALSE(undecided->transient);
    EXPECT_TRUE(uploads().empty());

    preferences.chooseDevice("Home Phone");
    const auto summary = scan();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, std::nullopt);
    EXPECT_EQ(uploadedRowIDs(), range(1, 7));
}

} // namespace
} // namespace vuvo::testing
