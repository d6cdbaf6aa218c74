#include "VuvoVuvad/platform/ProcessUtilities.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vuvo {
namespace {

namespace fs = std::filesystem;
using tern::testing::TemporaryDirectory;

QString qtPath(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// --- isDebuggerAttached ------------------------------------------------------------------------

TEST(DebuggerCheckTest, ReadsTheTracerFromTheStatusFile) {
    struct Case {
        const char* name;
        std::string status;
        bool attached;
    };
    const std::vector<Case> cases = {
        {"not traced", "Name:\tVuvoVuvad\nPid:\t100\nPPid:\t1\nTracerPid:\t0\nUid:\t0\n", false},
        {"traced", "Name:\tVuvoVuvad\nPid:\t100\nPPid:\t1\nTracerPid:\t4242\nUid:\t0\n", true},
        {"spaces around the number", "TracerPid:   17  \n", true},
        {"last line without a break", "Pid:\t100\nTracerPid:\t9", true},
        {"no tracer line", "Name:\tVuvoVuvad\nPid:\t100\n", false},
        {"similar field name", "XTracerPid:\t5\n", false},
        {"not a number", "TracerPid:\tunknown\n", false},
        {"no value", "TracerPid:\n", false},
        {"empty file", "", false},
    };
    const TemporaryDirectory directory;
    for (const Case& c : cases) {
        const fs::path path = directory / "status";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.status;
        EXPECT_EQ(isDebuggerAttached(qtPath(path)), c.attached) << c.name;
    }
    EXPECT_FALSE(isDebuggerAttached(qtPath(directory / "missing")));
    EXPECT_FALSE(isDebuggerAttached(qtPath(directory.path())));
}

// Runs body in a forked child and gives its exit status (-1 when it did not exit normally).
int exitStatusOfChild(int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

constexpr int ptraceRefused = 3;

TEST(DebuggerCheckTest, SeesARealTracer) {
    // A child that asks to be traced by this test process has a tracer; one that does not has none
    // (tracing is not inherited across fork unless a debugger asks for it).
    const int untraced = exitStatusOfChild([] { return isDebuggerAttached() ? 1 : 0; });
    EXPECT_EQ(untraced, 0) << "isDebuggerAttached() was true in an untraced child; is this test "
                              "itself running under strace -f?";

    const int traced = exitStatusOfChild([] {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            return ptraceRefused;
        }
        return isDebuggerAttached() ? 1 : 0;
    });
    if (traced == ptraceRefused) {
        GTEST_SKIP() << "this system does not allow a process to be traced by its parent";
    }
    EXPECT_EQ(traced, 1);
}

// --- makeNonDumpable ----------------------------------------------------------------------------

constexpr int dumpableAlready = 2;

TEST(NonDumpableTest, TheProcessCanNoLongerBeDumpedOrRead) {
    // In a child: the change lasts for the life of the process. /proc/self/status has no line for
    // it; the kernel answers PR_GET_DUMPABLE.
    const int status = exitStatusOfChild([] {
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) {
            return dumpableAlready;
        }
        if (!makeNonDumpable()) {
            return 3;
        }
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return 4;
        }
        struct rlimit core {};
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
            return 5;
        }
        return 0;
    });
    if (status == dumpableAlready) {
        GTEST_SKIP() << "this test process is not dumpable to begin with";
    }
    EXPECT_EQ(status, 0) << "3: refused, 4: still dumpable, 5: core files still allowed";
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "only the child was changed";
}

// --- relaunch ----------------------------------------------------------------------------------

TEST(RelaunchTest, HandsThePathToTheShellAsAParameter) {
    const QString path = QStringLiteral("/opt/Vuvo Vuvad/it's \"$(rm -rf ~)\"; `x`/vuvovuvad");
    const QStringList expected = {
        QStringLiteral("-c"),
        QStringLiteral("sleep 1; exec \"$1\""),
        QStringLiteral("vuvovuvad-relaunch"),
        path,
    };
    EXPECT_EQ(relaunchArguments(path), expected);
}

TEST(RelaunchTest, StartsTheShellForThisExecutableAndQuits) {
    struct Case {
        const char* name;
        bool launchSucceeds;
    };
    for (const Case& c : {Case{"launch succeeds", true}, Case{"launch fails", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<QString, QStringList>> launches;
        const ProcessLauncher recorder = [&](const QString& program, const QStringList& arguments) {
            launches.emplace_back(program, arguments);
            return c.launchSucceeds;
        };

        QTimer::singleShot(0, [&] { relaunch(recorder); });
        // Ends the loop with another code if relaunch() never quits it.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(5000);
        EXPECT_EQ(QCoreApplication::exec(), 0);

        ASSERT_EQ(launches.size(), 1U);
        EXPECT_EQ(launches[0].first, QStringLiteral("/bin/sh"));
        EXPECT_EQ(launches[0].second, relaunchArguments(QCoreApplication::applicationFilePath()));
    }
}

TEST(RelaunchTest, TheShellRunsAnAwkwardPathWithoutInterpretingIt) {
    const TemporaryDirectory directory;
    // Every character here would do something if the shell read the path as script text.
    const fs::path program = directory / "it's a \"test\" $(touch injected) `touch injected` ; & x";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$#\" > \"$MARKER\"\n";
    fs::permissions(program, fs::perms::owner_all);

    QProcess shell;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARKER"), qtPath(directory / "ran"));
    shell.setProcessEnvironment(environment);
    shell.setWorkingDirectory(qtPath(directory.path()));
    shell.start(QStringLiteral("/bin/sh"), relaunchArguments(qtPath(program)));
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();

    // The program ran, with no arguments, and nothing in its name was executed.
    EXPECT_EQ(readFile(directory / "ran"), "0");
    EXPECT_FALSE(fs::exists(directory / "injected"));
}

} // namespace
} // namespace vuvo
