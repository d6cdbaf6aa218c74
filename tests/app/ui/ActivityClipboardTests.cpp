// The activity window's "Copy all" through the desktop's real clipboard: this program runs on an
// X server of its own (xvfb-run), and another X client (xclip) reads the clipboard back, so the
// text has to travel through the X selection, not only through Qt's memory.

#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/ui/activity/ActivityWindow.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace vuvo {
namespace {

// Runs a helper program to its end while this program's event loop keeps answering the X server.
QString run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted(10000)) << program.toStdString() << " did not start";
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    const QDeadlineTimer deadline(20000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        process.waitForFinished(10);
    }
    EXPECT_EQ(process.state(), QProcess::NotRunning) << program.toStdString() << " did not finish";
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Runs xclip to its end while this program's event loop keeps answering the X server (the owner
// of a selection hands its content over when another client asks).
QString xclip(const QStringList& arguments, const QByteArray& input = {}) {
    return run(QStringLiteral("xclip"), arguments, input);
}

TEST(ActivityClipboardTest, CopyAllPutsThePlainTextOnTheDesktopsClipboard) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
        << "this test needs an X server (run it under xvfb-run)";
    tern::testing::TemporaryDirectory directory;
    LogStore store(QString::fromStdString((directory / "log").string()),
                   LogReader::applicationSubsystem(), LogStore::Options{.mirrorFd = -1});
    store.write(LogLevel::info, QStringLiteral("lifecycle"), QStringLiteral("started"));
    store.write(LogLevel::error, QStringLiteral("collector"), QStringLiteral("upload failed"));
    VirtualClock clock;
    ActivityWindow window(store, clock);
    window.show();
    const QDeadlineTimer deadline(10000);
    while (window.reader().entries().size() < 2 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(window.reader().entries().size(), 2);

    // Something else owns the clipboard first, as on a desktop in use.
    xclip({QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i"),
           QStringLiteral("-loops"), QStringLiteral("1")},
          QByteArray("earlier text"));
    auto* copy = window.findChild<QPushButton*>(QStringLiteral("copyAll"));
    ASSERT_NE(copy, nullptr);
    // Pressed with the X server's own pointer: the X server takes the clipboard from its owner
    // only for a request at least as recent as the owner's, and the click is what gives this
    // program a recent time, as it does on a desktop.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPoint centre = copy->mapToGlobal(copy->rect().center());
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
         QStringLiteral("click"), QStringLiteral("1")});
    const QDeadlineTimer clicked(10000);
    while (!window.copied() && !clicked.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));

    const QString pasted =
        xclip({QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
               QStringLiteral("-target"), QStringLiteral("UTF8_STRING")});
    EXPECT_EQ(pasted, window.reader().plainText());
    EXPECT_TRUE(pasted.endsWith(QStringLiteral("  [collector] ERROR  upload failed")))
        << pasted.toStdString();
    EXPECT_EQ(pasted.count(u'\n'), 1);

    // "Copied" runs out and the closed window stops its poll; both waits end on the loop, before
    // the clock goes.
    clock.advance(std::chrono::seconds(2));
    window.close();
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(window.reader().isStreaming());
}

} // namespace
} // namespace vuvo
