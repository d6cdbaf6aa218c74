#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/panel/CardWallPrompt.h"
#include "VuvoVuvad/ui/panel/ClampedLabel.h"
#include "VuvoVuvad/ui/panel/ContactsConsentDialog.h"
#include "VuvoVuvad/ui/panel/DatabasePrompt.h"
#include "VuvoVuvad/ui/panel/ElidedLabel.h"
#include "VuvoVuvad/ui/panel/NoAccountPrompt.h"
#include "VuvoVuvad/ui/panel/PanelView.h"
#include "VuvoVuvad/ui/panel/VersionButton.h"
#include "core/account/CardWallState.h"
#include "core/account/CardWallStore.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceTexts.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPointer>
#include <QPushButton>

namespace vuvo::testing {
namespace {

namespace fs = std::filesystem;
using tern::testing::IPhoneBackupWriter;
using Need = AppModel::SourceNeed;
using Availability = ContactBridge::Availability;

const QString signInReason = QStringLiteral("Sign in to start collecting.");
const QString diskReason = QString::fromUtf8(tern::SourceTexts::current().blockedReason());

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Takes the file URLs the panel hands to the desktop, instead of a file manager.
class FileManager final : public QObject {
    Q_OBJECT

public:
    FileManager() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "show"); }
    ~FileManager() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    std::vector<QUrl> shown;

public Q_SLOTS:
    void show(const QUrl& url) { shown.push_back(url); }
};

class PanelViewTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        // Digit grouping as an English reader expects it, whatever the machine's locale.
        m_locale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void TearDown() override {
        m_panel.reset();
        AppModelTest::TearDown();
        QLocale::setDefault(m_locale);
    }

    // The panel over a model that starts as `setup` says; its first loop turn runs meanwhile.
    PanelView& open(ModelSetup setup = {}, const Preparation& prepare = {}) {
        m_panel.reset();
        AppModel& model = start(setup, prepare);
        m_panel = std::make_unique<PanelView>(model, m_windows);
        m_panel->show();
        processEvents();
        return *m_panel;
    }

    // The panel once the first scan has counted the last day.
    PanelView& openScanned(ModelSetup setup = {}) {
        PanelView& panel = open(setup);
        waitUntil(
            [&] { return model().collector().hasScanned() && !model().collector().isScanning(); });
        processEvents();
        return panel;
    }

    template <typename Widget = QWidget>
    Widget* find(const QString& name, QWidget* under = nullptr) {
        QWidget* root = under ? under : m_panel.get();
        auto* widget = root->findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << "no widget named " << name.toStdString();
        return widget;
    }
    bool shows(const QString& name, QWidget* under = nullptr) {
        QWidget* widget = find(name, under);
        return widget && widget->isVisibleTo(m_panel.get());
    }
    QString textOf(const QString& name, QWidget* under = nullptr) {
        auto* label = find<QLabel>(name, under);
        return label ? label->text() : QString();
    }
    QString buttonText(const QString& name, QWidget* under = nullptr) {
        auto* button = find<QAbstractButton>(name, under);
        return button ? button->text() : QString();
    }
    void click(const QString& name, QWidget* under = nullptr) {
        auto* button = find<QAbstractButton>(name, under);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisibleTo(m_panel.get())) << name.toStdString() << " is hidden";
        ASSERT_TRUE(button->isEnabled()) << name.toStdString() << " is disabled";
        button->click();
    }

    // Every text the panel shows now.
    QStringList shownTexts() {
        QStringList texts;
        for (QLabel* label : m_panel->findChildren<QLabel*>()) {
            if (label->isVisibleTo(m_panel.get())) {
                texts.append(label->text());
            }
        }
        for (QAbstractButton* button : m_panel->findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(m_panel.get())) {
                texts.append(button->text());
            }
        }
        return texts;
    }

    // The window of that name that is shown now.
    template <typename Widget>
    Widget* shownWindow(const QString& name) {
        Widget* found = nullptr;
        waitUntil([&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->objectName() == name && window->isVisible()) {
                    found = qobject_cast<Widget*>(window);
                }
            }
            return found != nullptr;
        });
        return found;
    }

    void refreshed() { processEvents(); }

    static Preparation choosing(const fs::path& path) {
        return [path](tern::Defaults& settings) {
            tern::MessageSourcePreferences(settings).choose(path);
        };
    }
    static ModelSetup fromSettings() {
        ModelSetup setup;
        setup.sourceFromSettings = true;
        return setup;
    }

    WindowDirector m_windows;
    std::unique_ptr<PanelView> m_panel;
    QLocale m_locale;
};

// --- the header ---------------------------------------------------------------------------------

TEST_F(PanelViewTest, TheHeaderNamesTheAgentAndShowsTheBusyIndicatorOnlyWhileAScanRuns) {
    open();
    EXPECT_EQ(textOf(QStringLiteral("title")), displayName);
    bool sawBusy = false;
    waitUntil([&] {
        if (model().collector().isScanning()) {
            processEvents();
            sawBusy = sawBusy || shows(QStringLiteral("scanning"));
        }
        return model().collector().hasScanned() && !model().collector().isScanning();
    });
    refreshed();
    EXPECT_TRUE(sawBusy) << "the indicator never showed during the first scan";
    EXPECT_FALSE(shows(QStringLiteral("scanning")));
    EXPECT_EQ(find(QStringLiteral("scanning"))->accessibleName(), QStringLiteral("Scanning"));
}

// --- the blocking notice ------------------------------------------------------------------------

struct NoticeCase {
    const char* name;
    bool signedIn;
    bool fullDiskAccess;
    // A wall stored by an earlier run; with signedIn, the backend's account is walled as well.
    std::optional<std::string> wall;
    bool cardWallPrompt;
    std::optional<QString> banner;
};

class PanelNoticeTest : public PanelViewTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(PanelNoticeTest, ShowsAtMostOneBlockingNotice) {
    const NoticeCase& c = GetParam();
    if (c.wall && c.signedIn) {
        server().setCardWall(m_account, *c.wall, 1'700'000'000'000);
    }
    ModelSetup setup;
    setup.signedIn = c.signedIn;
    setup.fullDiskAccess = c.fullDiskAccess;
    const std::optional<std::string> wall = c.wall;
    open(setup, [wall](tern::Defaults& settings) {
        if (wall) {
            tern::CardWallState state;
            state.wall = tern::CardWall{tern::CardWall::Reason::fromRaw(*wall), 1'700'000'000'000};
            tern::CardWallStore(settings).save(state);
        }
    });
    waitUntil([&] { return model().auth().hasReadStoredSession(); });
    if (c.wall && c.signedIn) {
        waitUntil([&] { return model().cardWall().state().wall.has_value(); });
    }
    refreshed();

    EXPECT_EQ(shows(QStringLiteral("cardWallPrompt")), c.cardWallPrompt);
    EXPECT_EQ(shows(QStringLiteral("blockedBanner")), c.banner.has_value());
    if (c.banner) {
        EXPECT_EQ(textOf(QStringLiteral("blockedReason")), *c.banner);
        EXPECT_EQ(find(QStringLiteral("blockedBanner"))->accessibleName(), *c.banner);
    }
    EXPECT_EQ(shows(QStringLiteral("databasePrompt")), !c.fullDiskAccess);
}

INSTANTIATE_TEST_SUITE_P(
    States, PanelNoticeTest,
    ::testing::Values(
        NoticeCase{"healthy", true, true, std::nullopt, false, std::nullopt},
        NoticeCase{"signedOut", false, true, std::nullopt, false, signInReason},
        // Signed out, a stored wall is not what the person must fix first.
        NoticeCase{"signedOutWithAStoredWall", false, true, "trial_expired", false, signInReason},
        NoticeCase{"walled", true, true, "card_lost", true, std::nullopt},
        NoticeCase{"noDatabase", true, false, std::nullopt, false, diskReason},
        NoticeCase{"signedOutWithoutDatabase", false, false, std::nullopt, false, signInReason}),
    [](const ::testing::TestParamInfo<NoticeCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(PanelViewTest, TheCardWallPromptExplainsTheTokensExhaustedWallAndOpensTheBillingPage) {
    server().setCardWall(m_account, "tokens_exhausted", 1'700'000'000'000);
    open();
    waitUntil([&] { return model().cardWall().state().wall.has_value(); });
    refreshed();

    ASSERT_TRUE(shows(QStringLiteral("cardWallPrompt")));
    EXPECT_EQ(textOf(QStringLiteral("cardWallTitle")), QStringLiteral("Collection paused"));
    EXPECT_EQ(textOf(QStringLiteral("cardWallExplanation")),
              QStringLiteral("You've used all the tokens included this month, and there's no "
                             "payment method on your account. ") +
                  displayName +
                  QStringLiteral(" is paused until a card is added IN THE WEB APP \u2014 cards "
                                 "can't be entered here \u2014 then picks up where it left off. "
                                 "Nothing is lost in the meantime."));
    EXPECT_FALSE(shows(QStringLiteral("blockedBanner")));

    click(QStringLiteral("addPaymentMethod"));
    ASSERT_EQ(rig().openedURLs.size(), 1u);
    EXPECT_EQ(rig().openedURLs.front().toString(),
              baseURL() + QStringLiteral("/dashboard/billing"));
    EXPECT_FALSE(shows(QStringLiteral("promptError"), find(QStringLiteral("cardWallPrompt"))));

    // A browser that does not start is said in the prompt, not raised.
    rig().browserOpens = false;
    click(QStringLiteral("addPaymentMethod"));
    EXPECT_TRUE(shows(QStringLiteral("promptError"), find(QStringLiteral("cardWallPrompt"))));
    EXPECT_EQ(textOf(QStringLiteral("promptError"), find(QStringLiteral("cardWallPrompt"))),
              QStringLiteral("The billing page could not be opened in the web browser."));
}

TEST(CardWallPromptText, EachReasonHasItsExplanation) {
    using Reason = tern::CardWall::Reason;
    const QString name = QStringLiteral("Vuvo Vuvad");
    const QString rest = QStringLiteral(" Vuvo Vuvad is paused until one is on file, then picks "
                                        "up where it left off. Nothing is lost in the meantime.");
    struct Case {
        Reason reason;
        QString text;
    };
    for (const Case& c : {
             Case{Reason::trialExpired(), QStringLiteral("Your free trial has ended.") + rest},
             Case{Reason::cardLost(), QStringLiteral("The payment method on your account was "
                                                     "removed or has expired.") +
                                          rest},
             Case{Reason::tokensExhausted(),
                  QStringLiteral("You've used all the tokens included this month, and there's no "
                                 "payment method on your account. Vuvo Vuvad is paused until a "
                                 "card is added IN THE WEB APP \u2014 cards can't be entered "
                                 "here \u2014 then picks up where it left off. Nothing is lost in "
                                 "the meantime.")},
             // The text an unknown reason carries is not shown.
             Case{Reason::other("seat_limit_reached"),
                  QStringLiteral("Your account needs a payment method.") + rest},
             Case{Reason::other(""), QStringLiteral("Your account needs a payment method.") + rest},
         }) {
        EXPECT_EQ(CardWallPrompt::explanation(c.reason, name), c.text);
    }
}

// --- the activity section -----------------------------------------------------------------------

struct CountCase {
    std::int64_t count;
    QString text;
};

class PanelCountTest : public PanelViewTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(PanelCountTest, TheDaysCountIsGroupedForTheReader) {
    openScanned();
    model().watermarks().setMessagesLast24hCount(GetParam().count);
    refreshed();
    EXPECT_EQ(textOf(QStringLiteral("scanCount")), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, PanelCountTest,
    ::testing::Values(
        CountCase{0, QStringLiteral("No messages scanned in the last 24 hours")},
        CountCase{1, QStringLiteral("1 messages scanned in the last 24 hours")},
        CountCase{1234, QStringLiteral("1,234 messages scanned in the last 24 hours")},
        CountCase{1234567, QStringLiteral("1,234,567 messages scanned in the last 24 hours")}));

TEST_F(PanelViewTest, BeforeAnyScanTheActivitySaysSo) {
    ModelSetup setup;
    setup.signedIn = false;
    open(setup);
    EXPECT_EQ(textOf(QStringLiteral("scanCount")), QStringLiteral("No scans yet."));
    EXPECT_FALSE(shows(QStringLiteral("scanError")));
}

TEST_F(PanelViewTest, TheNewestScanErrorShowsOnlyWhileNothingBlocks) {
    openScanned();
    const QString error = QStringLiteral("The backend refused the upload (HTTP 500).");
    model().collector().recordAbort(error);
    refreshed();
    ASSERT_TRUE(shows(QStringLiteral("scanError")));
    EXPECT_EQ(find<ClampedLabel>(QStringLiteral("scanError"))->fullText(), error);

    // The database goes away: the banner explains, and the scan's error is hidden.
    rig().setup.fullDiskAccess = false;
    run(model().refreshPermissions());
    refreshed();
    EXPECT_TRUE(shows(QStringLiteral("blockedBanner")));
    EXPECT_EQ(textOf(QStringLiteral("blockedReason")), diskReason);
    EXPECT_FALSE(shows(QStringLiteral("scanError")));
}

TEST_F(PanelViewTest, AnErrorOfAnyLengthTakesAtMostThreeLines) {
    openScanned();
    QString error;
    for (int sentence = 0; sentence < 30; ++sentence) {
        error += QStringLiteral("The backend said something long about this scan. ");
    }
    model().collector().recordAbort(error);
    refreshed();
    auto* label = find<ClampedLabel>(QStringLiteral("scanError"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->fullText(), error);
    EXPECT_EQ(label->accessibleName(), error);
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("\u2026"))) << label->text().toStdString();
    // Three lines, not a fourth.
    EXPECT_LT(label->heightForWidth(label->width()), 4 * label->fontMetrics().lineSpacing());
}

TEST_F(PanelViewTest, TheFirstWalkThroughTheHistorySaysHowFarItIsUntilItHasFinished) {
    // 1,200 messages: three batches of at most 500, with the history pause between them.
    fs::remove(m_database);
    tern::testing::MessagesDatabaseBuilder builder(m_database);
    const std::int64_t handle = builder.addHandle(knownHandle);
    const std::int64_t chat = builder.addChat("chat-fake-1", 45, {handle});
    builder.execute("BEGIN");
    for (int index = 0; index < 1200; ++index) {
        tern::testing::MessagesDatabaseBuilder::Message message;
        message.handleID = handle;
        message.chatIDs = {chat};
        builder.addMessage(message);
    }
    builder.execute("COMMIT");
    builder.close();
    setRunThroughPauses(false);
    open();
    EXPECT_FALSE(shows(QStringLiteral("historyProgress")));

    const auto pausedAt = [&](std::int64_t cursor) {
        waitUntil([&] {
            return model().watermarks().backfillCursor() == cursor &&
                   clock().pendingSleeps() >= 1 && model().collector().isScanning();
        });
        refreshed();
    };
    pausedAt(701);
    ASSERT_TRUE(shows(QStringLiteral("historyProgress")));
    EXPECT_EQ(textOf(QStringLiteral("historyProgress")),
              QStringLiteral("Reading your message history: 41%"));

    advance(CollectorService::historyPause);
    pausedAt(201);
    EXPECT_EQ(textOf(QStringLiteral("historyProgress")),
              QStringLiteral("Reading your message history: 83% \u2014 less than a minute left"));

    advance(CollectorService::historyPause);
    nextLoopWait();
    refreshed();
    EXPECT_TRUE(model().watermarks().backfillDone());
    EXPECT_FALSE(shows(QStringLiteral("historyProgress")));
}

// --- the database prompt ------------------------------------------------------------------------

struct DatabaseCase {
    const char* name;
    Need need;
    bool chooses;
};

class PanelDatabaseTest : public PanelViewTest, public ::testing::WithParamInterface<DatabaseCase> {
protected:
    fs::path backups() const { return m_directory / "backups"; }

    void openWith(Need need) {
        switch (need) {
        case Need::access: {
            ModelSetup setup;
            setup.fullDiskAccess = false;
            open(setup);
            break;
        }
        case Need::source:
            // Nothing at the usual place of the test's home, and nothing chosen.
            open(fromSettings());
            break;
        case Need::device:
            IPhoneBackupWriter::write(backups() / "device-a", m_database,
                                      {.deviceName = "Phone A"});
            IPhoneBackupWriter::write(backups() / "device-b", m_database,
                                      {.deviceName = "Phone B"});
            open(fromSettings(), choosing(backups()));
            break;
        case Need::unencryptedBackup:
            IPhoneBackupWriter::write(backups() / "device-a", m_database, {.encrypted = true});
            open(fromSettings(), choosing(backups() / "device-a"));
            break;
        case Need::finishedBackup:
            IPhoneBackupWriter::write(backups() / "device-a", m_database,
                                      {.status = IPhoneBackupWriter::Status::unfinished});
            open(fromSettings(), choosing(backups() / "device-a"));
            break;
        case Need::nothing:
            open();
            break;
        }
        refreshed();
    }
};

TEST_P(PanelDatabaseTest, SaysWhatTheSourceLacksAndOffersWhatFixesIt) {
    const DatabaseCase& c = GetParam();
    openWith(c.need);
    ASSERT_EQ(model().sourceNeed(), c.need);
    QWidget* prompt = find(QStringLiteral("databasePrompt"));
    ASSERT_TRUE(shows(QStringLiteral("databasePrompt")));
    const tern::SourceTexts& texts = tern::SourceTexts::current();
    const tern::SourceTexts::Prompt words = texts.databasePrompt(DatabasePrompt::textNeed(c.need));
    EXPECT_EQ(textOf(QStringLiteral("databaseTitle"), prompt), q(words.title));
    EXPECT_EQ(textOf(QStringLiteral("databaseExplanation"), prompt), q(words.body));

    EXPECT_EQ(shows(QStringLiteral("chooseDatabase"), prompt), c.chooses);
    EXPECT_EQ(shows(QStringLiteral("chooseBackup"), prompt), c.chooses);
    EXPECT_EQ(buttonText(QStringLiteral("chooseDatabase"), prompt),
              QStringLiteral("Choose Messages database\u2026"));
    EXPECT_EQ(buttonText(QStringLiteral("chooseBackup"), prompt),
              QStringLiteral("Choose iPhone backup\u2026"));
    EXPECT_TRUE(shows(QStringLiteral("recheck"), prompt));
    EXPECT_EQ(buttonText(QStringLiteral("recheck"), prompt), QStringLiteral("Re-check"));
    EXPECT_EQ(shows(QStringLiteral("devices"), prompt), c.need == Need::device);
    // This desktop has no settings pane to send anyone to.
    EXPECT_FALSE(shows(QStringLiteral("openSystemSettings"), prompt));
    for (const QString& text : shownTexts()) {
        EXPECT_FALSE(text.contains(QStringLiteral("Full Disk Access"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("System Settings"))) << text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Needs, PanelDatabaseTest,
    ::testing::Values(DatabaseCase{"source", Need::source, true},
                      DatabaseCase{"access", Need::access, true},
                      DatabaseCase{"device", Need::device, true},
                      DatabaseCase{"unencryptedBackup", Need::unencryptedBackup, true},
                      // Only time helps: nothing to choose.
                      DatabaseCase{"finishedBackup", Need::finishedBackup, false}),
    [](const ::testing::TestParamInfo<DatabaseCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(PanelViewTest, AReadableSourceShowsNoDatabasePrompt) {
    open();
    EXPECT_EQ(model().sourceNeed(), Need::nothing);
    EXPECT_FALSE(shows(QStringLiteral("databasePrompt")));
}

TEST_F(PanelViewTest, TheDatabaseChosenInTheFileDialogIsReadAndThePromptGoes) {
    open(fromSettings());
    ASSERT_TRUE(shows(QStringLiteral("databasePrompt")));

    click(QStringLiteral("chooseDatabase"));
    auto* dialog = shownWindow<QFileDialog>(QStringLiteral("chooseDatabaseDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->selectFile(QString::fromStdString(m_database.string()));
    // The dialog's own Open: it checks that the file exists, then hands the path on.
    QMetaObject::invokeMethod(dialog, "accept");

    waitUntil([&] { return model().hasFullDiskAccess(); });
    refreshed();
    EXPECT_EQ(model().messageSource().path(), m_database);
    EXPECT_FALSE(shows(QStringLiteral("databasePrompt")));
    EXPECT_FALSE(shows(QStringLiteral("blockedBanner")));
}

TEST_F(PanelViewTest, ABackupFolderChosenInTheFolderDialogIsRead) {
    const fs::path backup = m_directory / "backups" / "device-a";
    IPhoneBackupWriter::write(backup, m_database);
    open(fromSettings());

    click(QStringLiteral("chooseBackup"));
    auto* dialog = shownWindow<QFileDialog>(QStringLiteral("chooseBackupDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->selectFile(QString::fromStdString(backup.string()));
    QMetaObject::invokeMethod(dialog, "accept");

    waitUntil([&] { return model().hasFullDiskAccess(); });
    refreshed();
    EXPECT_EQ(model().messageSource().path(), backup);
    EXPECT_FALSE(shows(QStringLiteral("databasePrompt")));
}

TEST_F(PanelViewTest, ADatabaseChosenAfterThePanelHasGoneIsStillRead) {
    open(fromSettings());
    click(QStringLiteral("chooseDatabase"));
    QPointer<QFileDialog> dialog = shownWindow<QFileDialog>(QStringLiteral("chooseDatabaseDialog"));
    ASSERT_FALSE(dialog.isNull());

    // The panel closes (or is built anew) while the person looks in the dialog.
    m_panel.reset();
    ASSERT_FALSE(dialog.isNull());
    dialog->selectFile(QString::fromStdString(m_database.string()));
    QMetaObject::invokeMethod(dialog.data(), "accept");

    waitUntil([&] { return model().hasFullDiskAccess(); });
    EXPECT_EQ(model().messageSource().path(), m_database);
}

TEST_F(PanelViewTest, TheDevicePickedAmongSeveralBackupsIsTheOneRead) {
    const fs::path backups = m_directory / "backups";
    IPhoneBackupWriter::write(backups / "device-a", m_database, {.deviceName = "Phone A"});
    IPhoneBackupWriter::write(backups / "device-b", m_database, {.deviceName = "Phone B"});
    open(fromSettings(), choosing(backups));
    auto* devices = find<QComboBox>(QStringLiteral("devices"));
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->count(), 2);
    EXPECT_TRUE(devices->itemText(0).startsWith(QStringLiteral("Phone A")))
        << devices->itemText(0).toStdString();
    EXPECT_TRUE(devices->itemText(1).startsWith(QStringLiteral("Phone B")))
        << devices->itemText(1).toStdString();

    devices->setCurrentIndex(1);
    click(QStringLiteral("chooseDevice"));
    waitUntil([&] { return model().hasFullDiskAccess(); });
    refreshed();
    EXPECT_EQ(model().messageSource().device(), std::optional<std::string>("device-b"));
    EXPECT_FALSE(shows(QStringLiteral("databasePrompt")));
}

TEST_F(PanelViewTest, ReCheckFindsADatabaseThatHasArrived) {
    const fs::path later = m_directory / "later" / "chat.db";
    open(fromSettings(), choosing(later));
    ASSERT_TRUE(shows(QStringLiteral("databasePrompt")));
    ASSERT_EQ(model().sourceNeed(), Need::source);

    fs::create_directories(later.parent_path());
    fs::copy_file(m_database, later);
    click(QStringLiteral("recheck"));
    waitUntil([&] { return model().hasFullDiskAccess(); });
    refreshed();
    EXPECT_FALSE(shows(QStringLiteral("databasePrompt")));
}

TEST_F(PanelViewTest, OpeningThePanelProbesTheSourceAgain) {
    openScanned();
    ASSERT_FALSE(shows(QStringLiteral("databasePrompt")));
    rig().setup.fullDiskAccess = false;
    m_panel->opened();
    waitUntil([&] { return !model().hasFullDiskAccess(); });
    refreshed();
    EXPECT_TRUE(shows(QStringLiteral("databasePrompt")));
    EXPECT_EQ(textOf(QStringLiteral("blockedReason")), diskReason);
}

// --- the contacts prompt ------------------------------------------------------------------------

struct ContactsCase {
    const char* name;
    AddressBook::Status status;
    Availability availability;
    bool prompt;
    bool allow;
    bool deniedOffers;
};

class PanelContactsTest : public PanelViewTest,
                          public ::testing::WithParamInterface<ContactsCase> {};

TEST_P(PanelContactsTest, OffersWhatTheAnswerSoFarLeavesOpen) {
    const ContactsCase& c = GetParam();
    ModelSetup setup;
    setup.contactsStatus = c.status;
    openScanned(setup);
    ASSERT_EQ(model().contactsAvailability(), c.availability);

    EXPECT_EQ(shows(QStringLiteral("contactsPrompt")), c.prompt);
    if (!c.prompt) {
        return;
    }
    QWidget* prompt = find(QStringLiteral("contactsPrompt"));
    EXPECT_EQ(textOf(QStringLiteral("contactsTitle"), prompt),
              QStringLiteral("Contacts access needed"));
    EXPECT_EQ(shows(QStringLiteral("allowContacts"), prompt), c.allow);
    EXPECT_EQ(buttonText(QStringLiteral("allowContacts"), prompt),
              QStringLiteral("Allow access\u2026"));
    EXPECT_EQ(shows(QStringLiteral("contactsDeniedHint"), prompt), c.deniedOffers);
    EXPECT_EQ(shows(QStringLiteral("askAgain"), prompt), c.deniedOffers);
    EXPECT_EQ(shows(QStringLiteral("openContactsFolder"), prompt), c.deniedOffers);
    // No debugger note, no restart and no settings pane on this desktop.
    EXPECT_FALSE(shows(QStringLiteral("debuggerNote"), prompt));
    EXPECT_FALSE(shows(QStringLiteral("openSystemSettings"), prompt));
    EXPECT_FALSE(shows(QStringLiteral("quitAndReopen"), prompt));
    for (const QString& text : shownTexts()) {
        EXPECT_FALSE(text.contains(QStringLiteral("System Settings"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("restart"))) << text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, PanelContactsTest,
    ::testing::Values(ContactsCase{"notDetermined", AddressBook::Status::notDetermined,
                                   Availability::notDetermined, true, true, false},
                      ContactsCase{"denied", AddressBook::Status::denied, Availability::denied,
                                   true, false, true},
                      ContactsCase{"granted", AddressBook::Status::authorized,
                                   Availability::granted, false, false, false}),
    [](const ::testing::TestParamInfo<ContactsCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(PanelViewTest, TheConsentDialogsAnswerReachesTheModel) {
    ModelSetup setup;
    setup.ownAddressBook = true;
    openScanned(setup);
    model().setConsentHook(ContactsConsentDialog::hookFor(model()));
    ASSERT_EQ(model().contactsAvailability(), Availability::notDetermined);

    // No: the prompt offers to ask again and to show the folder that would be read.
    click(QStringLiteral("allowContacts"));
    auto* dialog = shownWindow<ContactsConsentDialog>(QStringLiteral("contactsConsentDialog"));
    ASSERT_NE(dialog, nullptr);
    const QString folder = QString::fromStdString(model().contactsFolder().string());
    EXPECT_TRUE(textOf(QStringLiteral("consentWhatIsRead"), dialog).contains(folder));
    EXPECT_EQ(textOf(QStringLiteral("consentWhatLeaves"), dialog),
              ContactsConsentDialog::whatLeaves());
    EXPECT_EQ(find<QPushButton>(QStringLiteral("consentAllow"), dialog)->text(),
              QStringLiteral("Allow"));
    find<QPushButton>(QStringLiteral("consentDeny"), dialog)->click();
    waitUntil([&] { return model().contactsAvailability() == Availability::denied; });
    refreshed();
    EXPECT_TRUE(shows(QStringLiteral("askAgain")));
    EXPECT_FALSE(shows(QStringLiteral("allowContacts")));

    FileManager files;
    click(QStringLiteral("openContactsFolder"));
    ASSERT_EQ(files.shown.size(), 1u);
    EXPECT_EQ(files.shown.front(), QUrl::fromLocalFile(folder));

    // Asked again, yes: the contacts may be read, and the prompt goes.
    click(QStringLiteral("askAgain"));
    dialog = shownWindow<ContactsConsentDialog>(QStringLiteral("contactsConsentDialog"));
    ASSERT_NE(dialog, nullptr);
    find<QPushButton>(QStringLiteral("consentAllow"), dialog)->click();
    waitUntil([&] { return model().contactsAvailability() == Availability::granted; });
    refreshed();
    EXPECT_FALSE(shows(QStringLiteral("contactsPrompt")));
}

TEST_F(PanelViewTest, AllowingInTheConsentDialogGrantsAccessAtTheFirstAsking) {
    ModelSetup setup;
    setup.ownAddressBook = true;
    openScanned(setup);
    model().setConsentHook(ContactsConsentDialog::hookFor(model()));

    click(QStringLiteral("allowContacts"));
    auto* dialog = shownWindow<ContactsConsentDialog>(QStringLiteral("contactsConsentDialog"));
    ASSERT_NE(dialog, nullptr);
    // Closing the window is no answer yet; the buttons are.
    find<QPushButton>(QStringLiteral("consentAllow"), dialog)->click();
    waitUntil([&] { return model().contactsAvailability() == Availability::granted; });
    refreshed();
    EXPECT_FALSE(shows(QStringLiteral("contactsPrompt")));
}

// --- the account --------------------------------------------------------------------------------

TEST_F(PanelViewTest, SignedInShowsTheAccountAndSignsOut) {
    openScanned();
    ASSERT_TRUE(model().auth().isSignedIn());
    EXPECT_TRUE(shows(QStringLiteral("account")));
    EXPECT_FALSE(shows(QStringLiteral("signIn")));
    EXPECT_EQ(find<ElidedLabel>(QStringLiteral("accountEmail"))->text(),
              model().signedInAs().value_or(QStringLiteral("Signed in")));
    EXPECT_EQ(buttonText(QStringLiteral("signOut")), QStringLiteral("Sign out"));

    click(QStringLiteral("signOut"));
    waitUntil([&] { return !model().auth().isSignedIn(); });
    refreshed();
    EXPECT_FALSE(shows(QStringLiteral("account")));
    EXPECT_TRUE(shows(QStringLiteral("signIn")));
    EXPECT_EQ(buttonText(QStringLiteral("signIn")), QStringLiteral("Sign in\u2026"));
    EXPECT_EQ(textOf(QStringLiteral("blockedReason")), signInReason);
}

TEST_F(PanelViewTest, ALongAddressIsShortenedInTheMiddleAndKeptWhole) {
    openScanned();
    auto* email = find<ElidedLabel>(QStringLiteral("accountEmail"));
    ASSERT_NE(email, nullptr);
    const QString address = QStringLiteral("dana.whitfield-longname.for.the.accounts.team@"
                                           "subsidiary.example-corporation.com");
    email->setText(address);
    email->resize(120, email->height());
    EXPECT_EQ(email->text(), address);
    EXPECT_NE(email->shownText(), address);
    EXPECT_TRUE(email->shownText().contains(QStringLiteral("\u2026")));
    EXPECT_TRUE(email->shownText().startsWith(QStringLiteral("dana")));
    EXPECT_LE(m_panel->width(), PanelView::panelWidth);
}

TEST_F(PanelViewTest, TheSignInButtonSaysWhileASignInWaitsAndTheFailureIsShown) {
    ModelSetup setup;
    setup.signedIn = false;
    open(setup);
    waitUntil([&] { return model().auth().hasReadStoredSession(); });
    refreshed();
    EXPECT_EQ(buttonText(QStringLiteral("signIn")), QStringLiteral("Sign in\u2026"));

    // The browser opens and nobody comes back from it.
    click(QStringLiteral("signIn"));
    waitUntil([&] { return model().auth().isWaitingForCallback(); });
    refreshed();
    EXPECT_EQ(buttonText(QStringLiteral("signIn")), QStringLiteral("Signing in\u2026"));
    EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("signIn"))->isEnabled());

    model().cancelSignIn();
    waitUntil([&] { return !model().auth().isSigningIn(); });
    refreshed();
    EXPECT_EQ(buttonText(QStringLiteral("signIn")), QStringLiteral("Sign in\u2026"));
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("signIn"))->isEnabled());
    ASSERT_TRUE(shows(QStringLiteral("signInError")));
    EXPECT_EQ(find<ClampedLabel>(QStringLiteral("signInError"))->fullText(),
              QStringLiteral("Sign-in was cancelled."));
}

TEST_F(PanelViewTest, ASignInWithoutAnAccountOffersTheWebSiteByItsHost) {
    ModelSetup setup;
    setup.signedIn = false;
    open(setup);
    FakeBrowser browser(m_network);
    rig().openBrowser = browser.opener();
    browser.deliverTo(model().auth());
    server().setLinkMode(devserver::DevServer::LinkMode{
        devserver::DevServer::LinkMode::Kind::noAccount, m_account, {}});

    click(QStringLiteral("signIn"));
    waitUntil([&] { return model().auth().needsAccount(); });
    server().setLinkMode(devserver::DevServer::LinkMode{});
    refreshed();

    ASSERT_TRUE(shows(QStringLiteral("noAccountPrompt")));
    EXPECT_FALSE(shows(QStringLiteral("signInError")));
    EXPECT_EQ(textOf(QStringLiteral("noAccountTitle")), QStringLiteral("No account yet"));
    EXPECT_EQ(textOf(QStringLiteral("noAccountExplanation")),
              QStringLiteral("That sign-in has no ") + displayName +
                  QStringLiteral(" account. Create one on the website, then sign in here."));
    QString host = baseURL();
    host.remove(QStringLiteral("https://"));
    EXPECT_EQ(buttonText(QStringLiteral("openAccountPage")), QStringLiteral("Open ") + host);

    const std::size_t before = rig().openedURLs.size();
    click(QStringLiteral("openAccountPage"));
    ASSERT_EQ(rig().openedURLs.size(), before + 1);
    EXPECT_EQ(rig().openedURLs.back(), QUrl(baseURL()));
}

TEST_F(PanelViewTest, ASignInIntoAnotherAccountSaysSoInTheAccountRowUntilDismissed) {
    const std::string other = m_account + ".other";
    server().setProfile(other, {"uid-fake-other", "other@example.test", "other-handle"});
    openScanned();
    // The test account's profile gives no address to show.
    EXPECT_EQ(find<ElidedLabel>(QStringLiteral("accountEmail"))->text(),
              QStringLiteral("Signed in"));
    EXPECT_FALSE(shows(QStringLiteral("accountHandle")));
    EXPECT_FALSE(shows(QStringLiteral("accountChangeNotice")));
    click(QStringLiteral("signOut"));
    waitUntil([&] { return !model().auth().isSignedIn(); });
    refreshed();

    FakeBrowser browser(m_network);
    browser.deliverTo(model().auth());
    rig().openBrowser = browser.opener();
    server().setLinkMode(
        devserver::DevServer::LinkMode{devserver::DevServer::LinkMode::Kind::signIn, other, {}});
    click(QStringLiteral("signIn"));
    waitUntil(
        [&] { return model().auth().isSignedIn() && model().accountChangeNotice().has_value(); });
    server().setLinkMode(devserver::DevServer::LinkMode{});
    refreshed();

    ASSERT_TRUE(shows(QStringLiteral("accountChangeNotice")));
    EXPECT_EQ(textOf(QStringLiteral("accountChangeText")),
              QStringLiteral("You signed in to a different account than before. Messages from "
                             "now on go to this account."));
    EXPECT_EQ(find<ElidedLabel>(QStringLiteral("accountEmail"))->text(),
              QStringLiteral("Signed in as other@example.test"));
    EXPECT_TRUE(shows(QStringLiteral("accountHandle")));
    EXPECT_EQ(find<ElidedLabel>(QStringLiteral("accountHandle"))->text(),
              QStringLiteral("other-handle"));

    click(QStringLiteral("dismissAccountNotice"));
    refreshed();
    EXPECT_FALSE(shows(QStringLiteral("accountChangeNotice")));
    EXPECT_FALSE(shows(QStringLiteral("actionError")));
    EXPECT_EQ(find<ElidedLabel>(QStringLiteral("accountEmail"))->text(),
              QStringLiteral("Signed in as other@example.test"));
}

TEST(NoAccountPromptHost, TheWebAddressWithoutItsScheme) {
    EXPECT_EQ(NoAccountPrompt::host(QStringLiteral("https://app.example.com")),
              QStringLiteral("app.example.com"));
    EXPECT_EQ(NoAccountPrompt::host(QStringLiteral("http://localhost:8080")),
              QStringLiteral("localhost:8080"));
    EXPECT_EQ(NoAccountPrompt::host(QStringLiteral("https://127.0.0.1:47443")),
              QStringLiteral("127.0.0.1:47443"));
}

// --- the bottom row -----------------------------------------------------------------------------

TEST_F(PanelViewTest, TheVersionButtonUnderlinesOnHoverAndOpensTheVersionHistory) {
    m_windows.define({QStringLiteral("version-history"),
                      QStringLiteral("Version History"),
                      QSize(520, 480),
                      {},
                      [] { return new QLabel; }});
    open();
    auto* version = find<VersionButton>(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), QStringLiteral("Version 1.0-test (0)"));
    EXPECT_EQ(version->toolTip(), QStringLiteral("What changed in this and earlier versions"));
    EXPECT_EQ(version->accessibleName(), version->text());

    EXPECT_FALSE(version->isHovering());
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(version, &enter);
    EXPECT_TRUE(version->isHovering());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(version, &leave);
    EXPECT_FALSE(version->isHovering());

    click(QStringLiteral("version"));
    EXPECT_NE(m_windows.window(QStringLiteral("version-history")), nullptr);
}

TEST_F(PanelViewTest, SettingsOpensItsWindowAndSaysSoWhenThereIsNone) {
    open();
    EXPECT_EQ(buttonText(QStringLiteral("settings")), QStringLiteral("Settings\u2026"));
    click(QStringLiteral("settings"));
    ASSERT_TRUE(shows(QStringLiteral("actionError")));
    EXPECT_EQ(find<ClampedLabel>(QStringLiteral("actionError"))->fullText(),
              QStringLiteral("The settings window is not available in this build."));

    m_windows.define(
        {QStringLiteral("settings"), QStringLiteral("Settings"), QSize(480, 360), {}, [] {
             return new QLabel;
         }});
    click(QStringLiteral("settings"));
    EXPECT_NE(m_windows.window(QStringLiteral("settings")), nullptr);
    EXPECT_FALSE(shows(QStringLiteral("actionError")));
}

TEST_F(PanelViewTest, QuitEndsTheAgentThroughTheModel) {
    open();
    bool quitted = false;
    rig().onQuit = [&] { quitted = true; };
    EXPECT_EQ(buttonText(QStringLiteral("quit")), QStringLiteral("Quit"));
    click(QStringLiteral("quit"));
    waitUntil([&] { return quitted; });
    EXPECT_TRUE(model().isEnding());
}

// --- what a change costs ----------------------------------------------------------------------

// What the panel's widgets are given again while it lives: every tool tip, which each widget
// passes on (to the desktop's tool-tip window and its accessibility) whether or not it changed.
class ToolTipsGiven final : public QObject {
public:
    explicit ToolTipsGiven(QWidget& panel) {
        for (QWidget* widget : panel.findChildren<QWidget*>()) {
            widget->installEventFilter(this);
        }
    }

    const QStringList& widgets() const { return m_widgets; }

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::ToolTipChange) {
            m_widgets.append(object->objectName());
        }
        return false;
    }

private:
    QStringList m_widgets;
};

TEST_F(PanelViewTest, ChangesThatLeaveEveryTextAsItWasSetNothingAgain) {
    openScanned();
    const QStringList before = shownTexts();
    const ToolTipsGiven given(*m_panel);
    // As a scan batch announces its cursors, its count and its progress, each on its own.
    for (int change = 0; change < 4; ++change) {
        Q_EMIT model().changed();
        Q_EMIT model().historyProgressChanged();
    }
    refreshed();
    EXPECT_EQ(shownTexts(), before);
    EXPECT_EQ(given.widgets(), QStringList());

    // A text that does change still reaches its widget, tool tip and all.
    auto* error = find<ClampedLabel>(QStringLiteral("scanError"));
    ASSERT_NE(error, nullptr);
    error->setFullText(QString(400, QLatin1Char('x')));
    EXPECT_TRUE(given.widgets().contains(QStringLiteral("scanError")));
}

TEST_F(PanelViewTest, ThePanelIsAsWideAsItsLayoutSays) {
    openScanned();
    EXPECT_EQ(m_panel->width(), PanelView::panelWidth);
    const QMargins margins = m_panel->layout()->contentsMargins();
    EXPECT_EQ(margins,
              QMargins(PanelView::inset, PanelView::inset, PanelView::inset, PanelView::inset));
    EXPECT_EQ(m_panel->layout()->spacing(), PanelView::itemSpacing);
    // Every prompt: 8 px inside its rounded background, 6 px between its items.
    for (const QString& prompt :
         {QStringLiteral("databasePrompt"), QStringLiteral("contactsPrompt"),
          QStringLiteral("cardWallPrompt"), QStringLiteral("noAccountPrompt")}) {
        QWidget* frame = find(prompt);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->layout()->contentsMargins(), QMargins(8, 8, 8, 8)) << prompt.toStdString();
        EXPECT_EQ(frame->layout()->spacing(), 6) << prompt.toStdString();
    }
}

} // namespace
} // namespace vuvo::testing

#include "PanelViewTests.moc"
