#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/activity/ActivityWindow.h"
#include "VuvoVuvad/ui/activity/LogEntryModel.h"
#include "VuvoVuvad/ui/activity/LogRowDelegate.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QThreadPool>
#include <functional>
#include <vector>

namespace vuvo {
namespace {

using namespace std::chrono_literals;

// One line of the log file as the store writes it.
struct Line {
    QDateTime time;
    QString level; // "info", "default", "error"
    QString category;
    QString message;
    bool fromUpdater = false;
};

class ActivityWindowTest : public ::testing::Test {
protected:
    ActivityWindowTest()
        : m_store(QString::fromStdString((m_directory / "log").string()),
                  LogReader::applicationSubsystem(), LogStore::Options{.mirrorFd = -1}) {}

    ~ActivityWindowTest() override {
        delete m_window.data();
        // A read still on the thread pool reads the store, which goes next.
        QThreadPool::globalInstance()->waitForDone();
        // The waits the window stopped (the log poll, "Copied") end only once the stop has made
        // its way through the virtual clock, which takes more than one turn of the loop.
        for (int round = 0; round < 4; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Lets a read that changes nothing (entries already seen) finish and come back.
    static void finishReads() {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Appends lines to this run's file, with the times the test chooses.
    void append(const std::vector<Line>& lines) {
        QFile file(m_store.currentFilePath());
        ASSERT_TRUE(file.open(QIODevice::Append));
        QByteArray bytes;
        for (const Line& line : lines) {
            bytes += "{\"time\":\"" + line.time.toUTC().toString(Qt::ISODateWithMs).toLatin1() +
                     "\",\"level\":\"" + line.level.toLatin1() + "\",\"subsystem\":\"" +
                     (line.fromUpdater ? LogReader::updateSubsystem()
                                       : LogReader::applicationSubsystem())
                         .toLatin1() +
                     "\",\"category\":\"" + line.category.toLatin1() +
                     "\",\"pid\":1,\"message\":\"" + line.message.toUtf8() + "\"}\n";
        }
        file.write(bytes);
    }

    static QDateTime minutesAgo(int minutes) {
        // Whole seconds, so that the times read back are the times written.
        QDateTime now = QDateTime::currentDateTimeUtc();
        now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
        return now.addSecs(-60 * minutes);
    }

    ActivityWindow& open() {
        m_window = new ActivityWindow(m_store, m_clock);
        m_window->show();
        return *m_window;
    }

    // Runs the event loop until `done` holds (a read has come back), at most five seconds.
    void waitForRead(const std::function<bool()>& done) {
        const QDeadlineTimer deadline(5000);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ASSERT_TRUE(done()) << "the reader did not read in time";
        QCoreApplication::processEvents();
    }

    void waitForEntries(qsizetype count) {
        waitForRead([this, count] { return m_window->reader().entries().size() == count; });
    }

    // Lets the poll after the next second read (the reader waits on the virtual clock).
    void nextPoll() {
        m_clock.advance(1s);
        QCoreApplication::processEvents();
    }

    template <typename Widget>
    Widget& child(const char* name) {
        auto* found = m_window->findChild<Widget*>(QString::fromLatin1(name));
        if (!found) {
            throw std::runtime_error(std::string("no widget named ") + name);
        }
        return *found;
    }

    QString shownMessage() {
        auto& content = child<QStackedWidget>("content");
        if (content.currentWidget() == &child<QListView>("entries")) {
            return {};
        }
        return child<QLabel>("messageText").text();
    }

    LogEntryModel& rows() {
        return *qobject_cast<LogEntryModel*>(child<QListView>("entries").model());
    }

    tern::testing::TemporaryDirectory m_directory;
    LogStore m_store;
    VirtualClock m_clock;
    QPointer<ActivityWindow> m_window;
};

TEST_F(ActivityWindowTest, ShowsTheEntriesNewestFirstWithTheirTimeCategoryAndMessage) {
    const QDateTime first = minutesAgo(30);
    append({{first, QStringLiteral("info"), QStringLiteral("lifecycle"), QStringLiteral("started")},
            {first.addSecs(5), QStringLiteral("error"), QStringLiteral("collector"),
             QStringLiteral("upload failed")},
            {first.addSecs(9), QStringLiteral("default"), QStringLiteral("checking"),
             QStringLiteral("the feed"), true}});
    open();
    waitForEntries(3);
    EXPECT_EQ(shownMessage(), QString());
    LogEntryModel& model = rows();
    ASSERT_EQ(model.rowCount(), 3);
    const auto at = [&](int row, int role) { return model.index(row).data(role); };
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), QStringLiteral("the feed"));
    // The updater's entries show under "update", whatever their own category.
    EXPECT_EQ(at(0, LogEntryModel::categoryRole).toString(), QStringLiteral("update"));
    EXPECT_EQ(at(1, LogEntryModel::categoryRole).toString(), QStringLiteral("collector"));
    EXPECT_TRUE(at(1, LogEntryModel::isProblemRole).toBool());
    EXPECT_FALSE(at(2, LogEntryModel::isProblemRole).toBool());
    EXPECT_EQ(at(2, LogEntryModel::dateRole).toDateTime(), first);
    EXPECT_TRUE(
        m_window->reader().plainText().contains(QStringLiteral("  [update] info  the feed")));
}

TEST_F(ActivityWindowTest, TheSameTimeCategoryAndMessageCountOnce) {
    const QDateTime time = minutesAgo(10);
    const Line line{time, QStringLiteral("info"), QStringLiteral("collector"),
                    QStringLiteral("scan finished")};
    append({line, line});
    open();
    waitForEntries(1);
    // Read again from the cursor (the same second): still one.
    append({line});
    nextPoll();
    finishReads();
    EXPECT_EQ(rows().rowCount(), 1);
    EXPECT_EQ(m_window->reader().entries().size(), 1);
}

TEST_F(ActivityWindowTest, OfTwoThousandAndFiftyEntriesTheNewestTwoThousandAreListed) {
    std::vector<Line> lines;
    const QDateTime start = minutesAgo(60);
    for (int index = 0; index < 2050; ++index) {
        lines.push_back({start.addMSecs(index * 100), QStringLiteral("info"),
                         QStringLiteral("collector"),
                         QStringLiteral("entry %1 of a long run, with enough words to wrap onto a "
                                        "second line in a narrow window")
                             .arg(index)});
    }
    append(lines);
    ActivityWindow& window = open();
    window.resize(ActivityWindow::defaultWindowSize);
    waitForEntries(LogReader::maxEntries);
    LogEntryModel& model = rows();
    ASSERT_EQ(model.rowCount(), 2000);
    EXPECT_TRUE(model.index(0).data().toString().startsWith(QStringLiteral("entry 2049 ")));
    EXPECT_TRUE(model.index(1999).data().toString().startsWith(QStringLiteral("entry 50 ")));

    // Scrolling through every row, page by page, as a person would.
    QListView& list = child<QListView>("entries");
    QScrollBar* bar = list.verticalScrollBar();
    QElapsedTimer timer;
    timer.start();
    // The rows are laid out in batches between events; wait until the last batch is in.
    int steady = 0;
    for (int previous = -1; steady < 10 && timer.elapsed() < 20000;) {
        QCoreApplication::processEvents();
        steady = bar->maximum() == previous ? steady + 1 : 0;
        previous = bar->maximum();
    }
    const qint64 laidOut = timer.elapsed();
    timer.restart();
    int pages = 0;
    while (bar->value() < bar->maximum() && pages < 10000) {
        bar->setValue(bar->value() + bar->pageStep());
        list.viewport()->repaint();
        ++pages;
    }
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(bar->value(), bar->maximum());
    std::printf("2,000 rows: laid out in %lld ms, %d pages scrolled and painted in %lld ms\n",
                static_cast<long long>(laidOut), pages, static_cast<long long>(elapsed));
    int rowsHeight = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        rowsHeight += list.visualRect(model.index(row)).height();
    }
    EXPECT_GE(bar->maximum() + bar->pageStep(), rowsHeight) << "not every row was scrolled past";
    // Generous for the sanitizer build; a list that laid every row out on each repaint would
    // take minutes.
    EXPECT_LT(elapsed, 20000);
}

TEST_F(ActivityWindowTest, TheEmptyAndProblemsOnlyMessages) {
    struct Case {
        const char* name;
        std::vector<Line> lines;
        bool problemsOnly;
        QString message; // empty: the list
        bool copyEnabled;
    };
    const QDateTime time = minutesAgo(5);
    const Line info{time, QStringLiteral("info"), QStringLiteral("collector"),
                    QStringLiteral("scan finished")};
    const Line error{time.addSecs(1), QStringLiteral("error"), QStringLiteral("collector"),
                     QStringLiteral("upload failed")};
    const std::vector<Case> cases = {
        {"an empty log", {}, false, QStringLiteral("Nothing logged yet this session."), false},
        {"an empty log, problems only", {}, true, QStringLiteral("No errors this session."), false},
        {"only info entries, problems only",
         {info},
         true,
         QStringLiteral("No errors this session."),
         true},
        {"only info entries", {info}, false, QString(), true},
        {"an error, problems only", {info, error}, true, QString(), true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QFile::resize(m_store.currentFilePath(), 0);
        append(testCase.lines);
        delete m_window.data();
        open();
        child<QCheckBox>("problemsOnly").setChecked(testCase.problemsOnly);
        if (testCase.lines.empty()) {
            finishReads();
            nextPoll();
            finishReads();
        } else {
            waitForEntries(static_cast<qsizetype>(testCase.lines.size()));
        }
        EXPECT_EQ(shownMessage(), testCase.message);
        EXPECT_EQ(child<QPushButton>("copyAll").isEnabled(), testCase.copyEnabled);
        if (testCase.message.isEmpty()) {
            EXPECT_EQ(rows().rowCount(), 1);
        }
        if (!testCase.problemsOnly && !testCase.lines.empty()) {
            // Turning the filter on and off again shows the same rows.
            child<QCheckBox>("problemsOnly").setChecked(true);
            EXPECT_EQ(shownMessage(), QStringLiteral("No errors this session."));
            child<QCheckBox>("problemsOnly").setChecked(false);
            EXPECT_EQ(shownMessage(), QString());
        }
    }
}

TEST_F(ActivityWindowTest, CopyAllPutsThePlainTextOnTheClipboardAndSaysCopiedForTwoSeconds) {
    const QDateTime time = minutesAgo(3);
    append({{time, QStringLiteral("info"), QStringLiteral("lifecycle"), QStringLiteral("started")},
            {time.addSecs(2), QStringLiteral("error"), QStringLiteral("collector"),
             QStringLiteral("upload failed")}});
    open();
    waitForEntries(2);
    QPushButton& copy = child<QPushButton>("copyAll");
    EXPECT_EQ(copy.text(), QStringLiteral("Copy all"));
    QApplication::clipboard()->setText(QStringLiteral("something else"));
    copy.click();
    const QString local = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    const QString expected = time.toLocalTime().toString(local) +
                             QStringLiteral("  [lifecycle] info  started\n") +
                             time.addSecs(2).toLocalTime().toString(local) +
                             QStringLiteral("  [collector] ERROR  upload failed");
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
    EXPECT_EQ(m_window->reader().plainText(), expected);
    EXPECT_EQ(copy.text(), QStringLiteral("Copied"));

    m_clock.advance(1900ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(copy.text(), QStringLiteral("Copied"));
    m_clock.advance(100ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(copy.text(), QStringLiteral("Copy all"));

    // A second copy within the two seconds starts them again.
    copy.click();
    m_clock.advance(1500ms);
    QCoreApplication::processEvents();
    copy.click();
    m_clock.advance(1500ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(copy.text(), QStringLiteral("Copied"));
    m_clock.advance(500ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(copy.text(), QStringLiteral("Copy all"));
}

TEST_F(ActivityWindowTest, StreamsWhileShownAndAReopenedWindowStartsFourHoursBack) {
    append({{minutesAgo(4 * 60 + 2), QStringLiteral("info"), QStringLiteral("lifecycle"),
             QStringLiteral("too old")},
            {minutesAgo(4 * 60 - 2), QStringLiteral("info"), QStringLiteral("lifecycle"),
             QStringLiteral("recent enough")}});
    ActivityWindow& window = open();
    waitForEntries(1);
    EXPECT_EQ(rows().index(0).data().toString(), QStringLiteral("recent enough"));
    EXPECT_TRUE(window.reader().isStreaming());
    EXPECT_EQ(child<QLabel>("status").text(), QStringLiteral("Live"));
    EXPECT_TRUE(child<QLabel>("statusDot").property("live").toBool());
    EXPECT_EQ(child<QLabel>("statusDot").size(),
              QSize(ActivityWindow::dotDiameter, ActivityWindow::dotDiameter));

    // Live: a new entry shows at the next poll, at the top, told to the list as one row
    // inserted (the list keeps its scroll position and lays out that row only).
    QSignalSpy inserted(&rows(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&rows(), &QAbstractItemModel::modelReset);
    append({{minutesAgo(0), QStringLiteral("info"), QStringLiteral("collector"),
             QStringLiteral("new entry")}});
    nextPoll();
    waitForEntries(2);
    EXPECT_EQ(rows().index(0).data().toString(), QStringLiteral("new entry"));
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.front().at(1).toInt(), 0);
    EXPECT_EQ(inserted.front().at(2).toInt(), 0);
    EXPECT_EQ(reset.count(), 0);

    window.hide();
    EXPECT_FALSE(window.reader().isStreaming());
    EXPECT_EQ(child<QLabel>("status").text(), QStringLiteral("Paused"));
    window.show();
    EXPECT_TRUE(window.reader().isStreaming());

    window.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Closed windows delete themselves only when told to (the director does); this one is
    // stopped either way.
    if (m_window) {
        EXPECT_FALSE(m_window->reader().isStreaming());
        delete m_window.data();
    }
    open();
    waitForEntries(2);
    EXPECT_EQ(rows().index(1).data().toString(), QStringLiteral("recent enough"));
}

TEST_F(ActivityWindowTest, AReadFailureShowsInPlaceOfTheListUntilAReadSucceeds) {
    append({{minutesAgo(1), QStringLiteral("info"), QStringLiteral("lifecycle"),
             QStringLiteral("started")}});
    const QString path = m_store.currentFilePath();
    QFile::rename(path, path + QStringLiteral(".away"));
    open();
    waitForRead([this] { return m_window->reader().failure().has_value(); });
    EXPECT_TRUE(shownMessage().startsWith(QStringLiteral("Could not read the log: ")))
        << shownMessage().toStdString();
    EXPECT_EQ(shownMessage(),
              QStringLiteral("Could not read the log: ") + *m_window->reader().failure());

    QFile::rename(path + QStringLiteral(".away"), path);
    nextPoll();
    waitForEntries(1);
    EXPECT_EQ(shownMessage(), QString());
}

TEST_F(ActivityWindowTest, ErrorsAreRedLongMessagesWrapAndTheCategoryColumnIsFixed) {
    const QDateTime time = minutesAgo(2);
    QString longMessage;
    for (int word = 0; word < 60; ++word) {
        longMessage += QStringLiteral("word%1 ").arg(word);
    }
    append({{time, QStringLiteral("info"), QStringLiteral("auth"), QStringLiteral("short")},
            {time.addSecs(1), QStringLiteral("error"), QStringLiteral("collector"),
             longMessage.trimmed()},
            {time.addSecs(2), QStringLiteral("info"), QStringLiteral("lifecycle"),
             QStringLiteral("nospaces") + QString(300, u'x')}});
    ActivityWindow& window = open();
    window.resize(ActivityWindow::minimumWindowSize);
    waitForEntries(3);
    QListView& list = child<QListView>("entries");
    auto* delegate = qobject_cast<LogRowDelegate*>(list.itemDelegate());
    ASSERT_NE(delegate, nullptr);
    EXPECT_GE(delegate->categoryWidth(), LogRowDelegate::minimumCategoryWidth);
    const int single = list.visualRect(rows().index(2)).height();
    EXPECT_GT(list.visualRect(rows().index(1)).height(), 2 * single)
        << "a long message was not wrapped";
    EXPECT_GT(list.visualRect(rows().index(0)).height(), single)
        << "a word longer than the line was not broken";

    // Painted: the error row has red text, the others none.
    const QImage image = list.viewport()->grab().toImage();
    const QColor red = TextColors::color(TextColors::Tone::red, list.palette());
    const auto hasRed = [&](const QRect& rect) {
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x) {
                if (image.pixelColor(x * image.width() / list.viewport()->width(),
                                     y * image.height() / list.viewport()->height()) == red) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(hasRed(list.visualRect(rows().index(1))));
    EXPECT_FALSE(hasRed(list.visualRect(rows().index(2))));
}

} // namespace
} // namespace vuvo

namespace vuvo {
namespace {

LogReader::Entry entryNumber(int number, LogLevel level = LogLevel::info) {
    return {QUuid::createUuid(), QDateTime::fromSecsSinceEpoch(1700000000 + number), level,
            QStringLiteral("collector"), QStringLiteral("entry %1").arg(number)};
}

QStringList messages(const LogEntryModel& model) {
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row) {
        result.append(model.index(row).data().toString());
    }
    return result;
}

TEST(LogEntryModelTest, NewEntriesAreInsertedAtTheTopAndTheOldestRemovedAtTheBottom) {
    struct Case {
        const char* name;
        int newer;   // entries read after the first ten
        int dropped; // oldest entries the reader let go
        bool problemsOnly;
        int inserted;
        int removed;
    };
    const std::vector<Case> cases = {
        {"nothing new", 0, 0, false, 0, 0},
        {"three new", 3, 0, false, 3, 0},
        {"three new, two dropped", 3, 2, false, 3, 2},
        {"only errors: one new error among three", 3, 2, true, 1, 1},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QList<LogReader::Entry> entries;
        for (int number = 9; number >= 0; --number) {
            entries.append(entryNumber(number, number % 4 == 0 ? LogLevel::error : LogLevel::info));
        }
        LogEntryModel model;
        model.setProblemsOnly(testCase.problemsOnly);
        model.setEntries(entries);
        QList<LogReader::Entry> next = entries.mid(0, entries.size() - testCase.dropped);
        for (int number = 10; number < 10 + testCase.newer; ++number) {
            next.prepend(entryNumber(number, number == 11 ? LogLevel::error : LogLevel::info));
        }
        int inserted = 0;
        int removed = 0;
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex&, int first, int last) {
                             EXPECT_EQ(first, 0);
                             inserted += last - first + 1;
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [&](const QModelIndex&, int first, int last) {
                             EXPECT_EQ(last, model.rowCount() + (last - first));
                             removed += last - first + 1;
                         });
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setEntries(next);
        EXPECT_EQ(inserted, testCase.inserted);
        EXPECT_EQ(removed, testCase.removed);
        EXPECT_EQ(reset.count(), 0);
        QStringList expected;
        for (const LogReader::Entry& entry : next) {
            if (!testCase.problemsOnly || entry.level == LogLevel::error) {
                expected.append(entry.message);
            }
        }
        EXPECT_EQ(messages(model), expected);
    }
}

} // namespace
} // namespace vuvo
