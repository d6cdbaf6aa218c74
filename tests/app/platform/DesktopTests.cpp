#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/platform/Browser.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/Platform.h"
#include "VuvoVuvad/platform/linux/AutostartLoginItem.h"
#include "VuvoVuvad/platform/linux/XdgBrowser.h"
#include "tests/app/support/EnvironmentOverride.h"
#include "tests/support/PermissionOverride.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace vuvo {
namespace {

using tern::testing::runWithoutPermissionOverride;
using tern::testing::TemporaryDirectory;
using vuvo::testing::EnvironmentOverride;

QString qPath(const TemporaryDirectory& directory) {
    return QString::fromStdString(directory.path().string());
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& content,
               QFileDevice::Permissions permissions) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.setPermissions(permissions);
}

mode_t modeOf(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return 0;
    }
    return status.st_mode & 07777;
}

// ---- Reading desktop entries back, the way a session does ----------------------------------

// The keys of the [Desktop Entry] group with their raw values.
QMap<QString, QString> desktopEntryKeys(const QByteArray& content) {
    QMap<QString, QString> keys;
    bool inMainGroup = false;
    for (const QByteArray& rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine);
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inMainGroup && equals > 0) {
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1));
        }
    }
    return keys;
}

// The escapes of a string value: \s \n \t \r \\.
QString unescapedString(const QString& value) {
    QString result;
    for (qsizetype index = 0; index < value.size(); ++index) {
        const QChar character = value.at(index);
        if (character != u'\\' || index + 1 == value.size()) {
            result += character;
            continue;
        }
        const QChar next = value.at(++index);
        if (next == u's') {
            result += u' ';
        } else if (next == u'n') {
            result += u'\n';
        } else if (next == u't') {
            result += u'\t';
        } else if (next == u'r') {
            result += u'\r';
        } else if (next == u'\\') {
            result += u'\\';
        } else {
            result += u'\\';
            result += next;
        }
    }
    return result;
}

// An Exec value split into the program's arguments: string escapes first, then the quoting,
// then "%%". None when the value breaks a rule (an unquoted reserved character, an open quote,
// a field code).
std::optional<QStringList> execArguments(const QString& execValue) {
    const QString line = unescapedString(execValue);
    const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype index = 0; index < line.size(); ++index) {
        const QChar character = line.at(index);
        if (quoted) {
            if (character == u'"') {
                quoted = false;
            } else if (character == u'\\' && index + 1 < line.size() &&
                       QStringLiteral("\"`$\\").contains(line.at(index + 1))) {
                word += line.at(++index);
            } else {
                word += character;
            }
        } else if (character == u' ') {
            if (inWord) {
                words.append(word);
                word.clear();
                inWord = false;
            }
        } else if (character == u'"') {
            quoted = true;
            inWord = true;
        } else if (reserved.contains(character)) {
            return std::nullopt;
        } else {
            word += character;
            inWord = true;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (inWord) {
        words.append(word);
    }
    for (QString& argument : words) {
        QString expanded;
        for (qsizetype index = 0; index < argument.size(); ++index) {
            if (argument.at(index) != u'%') {
                expanded += argument.at(index);
            } else if (index + 1 < argument.size() && argument.at(index + 1) == u'%') {
                expanded += u'%';
                ++index;
            } else {
                return std::nullopt;
            }
        }
        argument = expanded;
    }
    return words;
}

// Runs `program` with `arguments` to the end; its exit code and output, or none when it is not
// installed.
struct ToolResult {
    int exitCode = -1;
    QString output;
};

std::optional<ToolResult> runTool(const QString& program, const QStringList& arguments) {
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return ToolResult{-1, QStringLiteral("timed out")};
    }
    return ToolResult{process.exitCode(), QString::fromUtf8(process.readAll())};
}

// Waits for a detached program to leave `path` behind.
QByteArray waitForFile(const QString& path) {
    const QDeadlineTimer deadline(10000);
    while (!QFileInfo::exists(path) && !deadline.hasExpired()) {
        QThread::msleep(10);
    }
    return readAll(path);
}

// A shell script at `path` that writes its $0 (and then each argument) on lines of their own to
// `record`, which appears only once complete.
bool writeRecordingScript(const QString& path, const QString& record) {
    const QByteArray script = "#!/bin/sh\n"
                              "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                              "done; } > '" +
                              QFile::encodeName(record) + ".part' && mv '" +
                              QFile::encodeName(record) + ".part' '" + QFile::encodeName(record) +
                              "'\n";
    return QDir().mkpath(QFileInfo(path).absolutePath()) &&
           writeFile(path, script,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QStringList recordedLines(const QByteArray& record) {
    QStringList lines = QString::fromUtf8(record).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// ---- AutostartLoginItem --------------------------------------------------------------------

class LoginItemTest : public ::testing::Test {
protected:
    QString autostart() const { return qPath(m_root) + QStringLiteral("/autostart"); }
    QString root() const { return qPath(m_root); }
    QString entryFile() const {
        return autostart() + u'/' + Configuration::applicationIdentifier() +
               QStringLiteral(".desktop");
    }

    TemporaryDirectory m_root;
};

TEST_F(LoginItemTest, RegisterWritesADesktopEntryForTheUserOnly) {
    const Configuration::InfoDictionaryOverride dictionary(
        {{QString(Configuration::Keys::displayName), QStringLiteral("Test Agent")}});
    AutostartLoginItem item(QStringLiteral("/opt/test-agent/bin/test-agent"), autostart());
    EXPECT_FALSE(item.isRegistered());

    ASSERT_TRUE(item.registerLoginItem());

    EXPECT_EQ(item.entryPath(), entryFile());
    EXPECT_TRUE(item.isRegistered());
    EXPECT_EQ(modeOf(entryFile()), 0600U);
    const QMap<QString, QString> keys = desktopEntryKeys(readAll(entryFile()));
    EXPECT_EQ(keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(keys.value(QStringLiteral("Name")), QStringLiteral("Test Agent"));
    EXPECT_EQ(keys.value(QStringLiteral("Exec")), QStringLiteral("/opt/test-agent/bin/test-agent"));
    EXPECT_EQ(keys.value(QStringLiteral("NoDisplay")), QStringLiteral("true"));
    EXPECT_EQ(keys.value(QStringLiteral("X-GNOME-Autostart-enabled")), QStringLiteral("true"));
    EXPECT_EQ(QDir(autostart()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(entryFile()).fileName()})
        << "no temporary file is left behind";

    if (const auto validation = runTool(QStringLiteral("desktop-file-validate"), {entryFile()})) {
        EXPECT_EQ(validation->exitCode, 0) << validation->output.toStdString();
        EXPECT_FALSE(validation->output.contains(QStringLiteral("error")))
            << validation->output.toStdString();
    }
}

TEST_F(LoginItemTest, RegisterReplacesAnEarlierEntryAndTightensItsMode) {
    ASSERT_TRUE(QDir().mkpath(autostart()));
    ASSERT_TRUE(writeFile(entryFile(), "[Desktop Entry]\nExec=/old/program\n",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ReadGroup | QFileDevice::ReadOther));
    AutostartLoginItem item(QStringLiteral("/new/program"), autostart());

    ASSERT_TRUE(item.registerLoginItem());

    EXPECT_EQ(desktopEntryKeys(readAll(entryFile())).value(QStringLiteral("Exec")),
              QStringLiteral("/new/program"));
    EXPECT_EQ(modeOf(entryFile()), 0600U);
}

TEST_F(LoginItemTest, RegisterCreatesTheAutostartFolder) {
    const QString nested = root() + QStringLiteral("/config/deeper/autostart");
    AutostartLoginItem item(QStringLiteral("/usr/bin/test-agent"), nested);

    ASSERT_TRUE(item.registerLoginItem());

    EXPECT_TRUE(QFileInfo(item.entryPath()).isFile());
    EXPECT_TRUE(item.entryPath().startsWith(nested + u'/'));
}

TEST_F(LoginItemTest, UnregisterRemovesTheEntryAndAcceptsAMissingOne) {
    AutostartLoginItem item(QStringLiteral("/usr/bin/test-agent"), autostart());
    ASSERT_TRUE(item.registerLoginItem());

    EXPECT_TRUE(item.unregisterLoginItem());
    EXPECT_FALSE(QFileInfo::exists(entryFile()));
    EXPECT_FALSE(item.isRegistered());

    EXPECT_TRUE(item.unregisterLoginItem());
    EXPECT_TRUE(AutostartLoginItem(QStringLiteral("/usr/bin/test-agent"),
                                   root() + QStringLiteral("/never-created"))
                    .unregisterLoginItem());
}

TEST_F(LoginItemTest, DefaultProgramIsTheRunningOne) {
    AutostartLoginItem item({}, autostart());

    ASSERT_TRUE(item.registerLoginItem());

    const auto arguments =
        execArguments(desktopEntryKeys(readAll(entryFile())).value(QStringLiteral("Exec")));
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, QStringList{QCoreApplication::applicationFilePath()});
}

TEST_F(LoginItemTest, FailuresAnswerFalse) {
    // The folder cannot be made: a file has its name.
    ASSERT_TRUE(writeFile(root() + QStringLiteral("/occupied"), "x", QFileDevice::ReadOwner));
    AutostartLoginItem blocked(QStringLiteral("/usr/bin/test-agent"),
                               root() + QStringLiteral("/occupied"));
    EXPECT_FALSE(blocked.registerLoginItem());
    EXPECT_FALSE(blocked.isRegistered());

    // A folder the user may not write to: nothing can be added or removed.
    const QString readOnly = root() + QStringLiteral("/read-only");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    AutostartLoginItem locked(QStringLiteral("/usr/bin/test-agent"), readOnly);
    ASSERT_TRUE(writeFile(locked.entryPath(), "[Desktop Entry]\n",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    bool registered = true;
    bool unregistered = true;
    runWithoutPermissionOverride([&] {
        registered = locked.registerLoginItem();
        unregistered = locked.unregisterLoginItem();
    });
    EXPECT_FALSE(registered);
    EXPECT_FALSE(unregistered);
    EXPECT_TRUE(locked.isRegistered());
    EXPECT_EQ(readAll(locked.entryPath()), "[Desktop Entry]\n");
    EXPECT_EQ(QDir(readOnly).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// What callers get on this system: the autostart entry of the running program, in the folder
// XDG_CONFIG_HOME names.
TEST_F(LoginItemTest, ThePlatformsLoginItemIsTheRunningProgramsAutostartEntry) {
    const EnvironmentOverride configHome("XDG_CONFIG_HOME", QFile::encodeName(root()));
    const std::unique_ptr<LoginItem> item = Platform::makeLoginItem();
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isRegistered());

    ASSERT_TRUE(item->registerLoginItem());

    EXPECT_TRUE(item->isRegistered());
    const auto arguments =
        execArguments(desktopEntryKeys(readAll(entryFile())).value(QStringLiteral("Exec")));
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, QStringList{QCoreApplication::applicationFilePath()});
    EXPECT_TRUE(item->unregisterLoginItem());
    EXPECT_FALSE(QFileInfo::exists(entryFile()));
    EXPECT_FALSE(item->isRegistered());
}

struct AutostartFolderCase {
    const char* name;
    std::optional<QByteArray> configHome;
    // Relative to HOME when it does not start with '/'.
    QString expected;
};

class DefaultAutostartFolderTest : public ::testing::TestWithParam<AutostartFolderCase> {};

TEST_P(DefaultAutostartFolderTest, FollowsXDGConfigHome) {
    const AutostartFolderCase& example = GetParam();
    const EnvironmentOverride configHome("XDG_CONFIG_HOME", example.configHome);
    const QString expected = example.expected.startsWith(u'/')
                                 ? example.expected
                                 : QDir::homePath() + u'/' + example.expected;

    EXPECT_EQ(AutostartLoginItem::defaultAutostartDirectory(), expected);
    EXPECT_EQ(AutostartLoginItem().autostartDirectory(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DefaultAutostartFolderTest,
    ::testing::Values(
        AutostartFolderCase{"absolute", QByteArray("/srv/conf"),
                            QStringLiteral("/srv/conf/autostart")},
        AutostartFolderCase{"trailingSlash", QByteArray("/srv/conf/"),
                            QStringLiteral("/srv/conf/autostart")},
        AutostartFolderCase{"unset", std::nullopt, QStringLiteral(".config/autostart")},
        AutostartFolderCase{"empty", QByteArray(""), QStringLiteral(".config/autostart")},
        AutostartFolderCase{"relative", QByteArray("conf"), QStringLiteral(".config/autostart")}),
    [](const auto& example) { return std::string(example.param.name); });

// Program paths that need the quoting; {dir} is a plain temporary folder.
struct ExecCase {
    const char* name;
    QString fileName;
    // The Exec line as it must appear in the file.
    QString exec;
    // What the session runs; {path} is the program's full path.
    QStringList arguments;
};

class ExecQuotingTest : public ::testing::TestWithParam<ExecCase> {
protected:
    QString dir() const { return qPath(m_root) + QStringLiteral("/bin"); }
    QString path() const { return dir() + u'/' + GetParam().fileName; }
    QString expand(QString text) const {
        return text.replace(QStringLiteral("{dir}"), dir())
            .replace(QStringLiteral("{path}"), path());
    }
    QString entryFile() const {
        return qPath(m_root) + QStringLiteral("/autostart/") +
               Configuration::applicationIdentifier() + QStringLiteral(".desktop");
    }

    TemporaryDirectory m_root;
};

TEST_P(ExecQuotingTest, EntryStartsExactlyThatProgram) {
    const ExecCase& example = GetParam();
    AutostartLoginItem item(path(), qPath(m_root) + QStringLiteral("/autostart"));

    ASSERT_TRUE(item.registerLoginItem());

    const QString exec = desktopEntryKeys(readAll(entryFile())).value(QStringLiteral("Exec"));
    EXPECT_EQ(exec, expand(example.exec));
    QStringList expected;
    for (const QString& argument : example.arguments) {
        expected.append(expand(argument));
    }
    EXPECT_EQ(execArguments(exec), std::optional(expected));
    if (const auto validation = runTool(QStringLiteral("desktop-file-validate"), {entryFile()})) {
        EXPECT_EQ(validation->exitCode, 0) << validation->output.toStdString();
        EXPECT_FALSE(validation->output.contains(QStringLiteral("error")))
            << validation->output.toStdString();
    }
}

// GLib, which GNOME's session uses to start autostart entries, really runs the program.
TEST_P(ExecQuotingTest, GLibStartsThatProgram) {
    if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) {
        GTEST_SKIP() << "gio is not installed";
    }
    const QString record = qPath(m_root) + QStringLiteral("/record");
    ASSERT_TRUE(writeRecordingScript(path(), record));
    AutostartLoginItem item(path(), qPath(m_root) + QStringLiteral("/autostart"));
    ASSERT_TRUE(item.registerLoginItem());

    const auto launch = runTool(QStringLiteral("gio"), {QStringLiteral("launch"), entryFile()});
    ASSERT_TRUE(launch.has_value());
    ASSERT_EQ(launch->exitCode, 0) << launch->output.toStdString();

    const QStringList lines = recordedLines(waitForFile(record));
    ASSERT_FALSE(lines.isEmpty());
    // A name with a line break spreads over two lines of the record.
    EXPECT_EQ(lines.join(u'\n'), path());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExecQuotingTest,
    ::testing::Values(
        ExecCase{"plain",
                 QStringLiteral("test-agent"),
                 QStringLiteral("{dir}/test-agent"),
                 {QStringLiteral("{path}")}},
        ExecCase{"space",
                 QStringLiteral("Test Agent"),
                 QStringLiteral("\"{dir}/Test Agent\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"folderWithSpace",
                 QStringLiteral("My Apps/agent"),
                 QStringLiteral("\"{dir}/My Apps/agent\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"doubleQuote",
                 QStringLiteral("say \"hi\""),
                 QStringLiteral("\"{dir}/say \\\\\"hi\\\\\"\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"singleQuote",
                 QStringLiteral("it's"),
                 QStringLiteral("\"{dir}/it's\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"backslash",
                 QStringLiteral("back\\slash"),
                 QStringLiteral("\"{dir}/back\\\\\\\\slash\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"dollar",
                 QStringLiteral("$HOME"),
                 QStringLiteral("\"{dir}/\\\\$HOME\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"shellCharacters",
                 QStringLiteral("a`b;c&d|e"),
                 QStringLiteral("\"{dir}/a\\\\`b;c&d|e\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"lineBreak",
                 QStringLiteral("two\nlines"),
                 QStringLiteral("\"{dir}/two\\nlines\""),
                 {QStringLiteral("{path}")}},
        ExecCase{"percent",
                 QStringLiteral("100%"),
                 QStringLiteral("/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" {dir}/100%%"),
                 {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exec \"$0\""),
                  QStringLiteral("{path}")}},
        ExecCase{"fieldCodeLookalike",
                 QStringLiteral("agent %u"),
                 QStringLiteral("/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"{dir}/agent %%u\""),
                 {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exec \"$0\""),
                  QStringLiteral("{path}")}},
        ExecCase{
            "everything",
            QStringLiteral("a b'c\"d\\e$f%g"),
            QStringLiteral(
                "/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"{dir}/a b'c\\\\\"d\\\\\\\\e\\\\$f%%g\""),
            {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exec \"$0\""),
             QStringLiteral("{path}")}}),
    [](const auto& example) { return std::string(example.param.name); });

// ---- Browser -------------------------------------------------------------------------------

const QUrl signInURL(QStringLiteral("https://example.invalid/sign-in?a=1&b=two;c='x'#frag"));
const QString encodedSignInURL =
    QStringLiteral("https://example.invalid/sign-in?a=1&b=two;c='x'#frag");

struct BrowserEntryCase {
    const char* name;
    QString entry;
    QStringList command;
};

class BrowserCommandTest : public ::testing::TestWithParam<BrowserEntryCase> {};

TEST_P(BrowserCommandTest, BuildsTheCommand) {
    QStringList expected;
    for (const QString& word : GetParam().command) {
        expected.append(QString(word).replace(QStringLiteral("{url}"), encodedSignInURL));
    }
    EXPECT_EQ(XdgBrowser::commandFor(GetParam().entry, signInURL), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BrowserCommandTest,
    ::testing::Values(BrowserEntryCase{"programOnly",
                                       QStringLiteral("firefox"),
                                       {QStringLiteral("firefox"), QStringLiteral("{url}")}},
                      BrowserEntryCase{"withOptions",
                                       QStringLiteral("firefox --new-window"),
                                       {QStringLiteral("firefox"), QStringLiteral("--new-window"),
                                        QStringLiteral("{url}")}},
                      BrowserEntryCase{"placeholderAlone",
                                       QStringLiteral("browser %s --flag"),
                                       {QStringLiteral("browser"), QStringLiteral("{url}"),
                                        QStringLiteral("--flag")}},
                      BrowserEntryCase{"placeholderInsideAWord",
                                       QStringLiteral("chromium --app=%s"),
                                       {QStringLiteral("chromium"), QStringLiteral("--app={url}")}},
                      BrowserEntryCase{"extraSpaces",
                                       QStringLiteral("  lynx   -dump  "),
                                       {QStringLiteral("lynx"), QStringLiteral("-dump"),
                                        QStringLiteral("{url}")}},
                      BrowserEntryCase{"shellSyntaxIsNotInterpreted",
                                       QStringLiteral("sh -c 'echo' %s"),
                                       {QStringLiteral("sh"), QStringLiteral("-c"),
                                        QStringLiteral("'echo'"), QStringLiteral("{url}")}},
                      BrowserEntryCase{"empty", QStringLiteral(""), {}},
                      BrowserEntryCase{"spacesOnly", QStringLiteral("   "), {}}),
    [](const auto& example) { return std::string(example.param.name); });

TEST(BrowserCommandTest, URLIsFullyEncoded) {
    const QUrl url(QStringLiteral("https://example.invalid/a path/ü?q=a b"));

    EXPECT_EQ(XdgBrowser::commandFor(QStringLiteral("open"), url),
              (QStringList{QStringLiteral("open"),
                           QStringLiteral("https://example.invalid/a%20path/%C3%BC?q=a%20b")}));
}

class BrowserOpenTest : public ::testing::Test {
protected:
    QString record() const { return qPath(m_root) + QStringLiteral("/record"); }
    QString script() const { return qPath(m_root) + QStringLiteral("/browser"); }

    TemporaryDirectory m_root;
};

TEST_F(BrowserOpenTest, StartsTheFirstBrowserThatRunsWithTheURLAsOneArgument) {
    ASSERT_TRUE(writeRecordingScript(script(), record()));
    const EnvironmentOverride browser(
        "BROWSER", QFile::encodeName(QStringLiteral("/nonexistent/browser:") + script()));

    ASSERT_TRUE(Browser::open(signInURL));

    EXPECT_EQ(recordedLines(waitForFile(record())), (QStringList{script(), encodedSignInURL}));
}

TEST_F(BrowserOpenTest, PlaceholderPutsTheURLAmongTheOptions) {
    ASSERT_TRUE(writeRecordingScript(script(), record()));
    const EnvironmentOverride browser(
        "BROWSER", QFile::encodeName(script() + QStringLiteral(" --new-tab %s --quiet")));

    ASSERT_TRUE(Browser::open(signInURL));

    EXPECT_EQ(recordedLines(waitForFile(record())),
              (QStringList{script(), QStringLiteral("--new-tab"), encodedSignInURL,
                           QStringLiteral("--quiet")}));
}

TEST_F(BrowserOpenTest, WithoutBrowserUsesXDGOpen) {
    for (const std::optional<QByteArray>& value :
         {std::optional<QByteArray>(), std::optional(QByteArray(""))}) {
        SCOPED_TRACE(value ? "BROWSER empty" : "BROWSER unset");
        QFile::remove(record());
        const QString xdgOpen = qPath(m_root) + QStringLiteral("/bin/xdg-open");
        ASSERT_TRUE(writeRecordingScript(xdgOpen, record()));
        const EnvironmentOverride browser("BROWSER", value);
        // The script itself needs mv from the system folders.
        const EnvironmentOverride path("PATH", QFile::encodeName(QFileInfo(xdgOpen).path() +
                                                                 QStringLiteral(":/usr/bin:/bin")));

        ASSERT_TRUE(Browser::open(signInURL));

        EXPECT_EQ(recordedLines(waitForFile(record())), (QStringList{xdgOpen, encodedSignInURL}));
    }
}

// ---- Private pages ---------------------------------------------------------------------------

struct PageCase {
    const char* name;
    QString url;
    // In the page, in this form: the attribute's and the script's.
    QByteArray attribute;
    QByteArray script;
    friend void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }
};

class ForwardingPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(ForwardingPageTest, CarriesTheAddressEscapedForEachPlace) {
    const QByteArray page = XdgBrowser::forwardingPage(QUrl(GetParam().url));
    ASSERT_FALSE(page.isEmpty());
    const QByteArray& attribute = GetParam().attribute;
    EXPECT_TRUE(page.contains("<meta http-equiv=\"refresh\" content=\"0;url=" + attribute + "\">"))
        << page.toStdString();
    EXPECT_TRUE(page.contains("<a id=\"continue\" href=\"" + attribute + "\">"))
        << page.toStdString();
    EXPECT_TRUE(page.contains("window.location.replace(\"" + GetParam().script + "\");"))
        << page.toStdString();
    // Nothing in the address ends an attribute, the string or the script early.
    EXPECT_EQ(page.count("</script>"), 1);
    EXPECT_EQ(page.count('"') % 2, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ForwardingPageTest,
    ::testing::Values(
        PageCase{"plain", QStringLiteral("https://web.test/link?challenge=a-_b&v=1.0&state=s"),
                 "https://web.test/link?challenge=a-_b&amp;v=1.0&amp;state=s",
                 "https://web.test/link?challenge=a-_b&v=1.0&state=s"},
        PageCase{"quoteAndBrackets", QStringLiteral("https://web.test/a'b?q=\"<x>\"&r=\\"),
                 "https://web.test/a&#39;b?q=%22%3Cx%3E%22&amp;r=%5C",
                 "https://web.test/a\\x27b?q=%22%3Cx%3E%22&r=%5C"},
        PageCase{"scriptEnd", QStringLiteral("http://127.0.0.1:8443/</script><script>alert(1)"),
                 "http://127.0.0.1:8443/%3C/script%3E%3Cscript%3Ealert(1)",
                 "http://127.0.0.1:8443/%3C/script%3E%3Cscript%3Ealert(1)"}),
    [](const auto& example) { return std::string(example.param.name); });

TEST(ForwardingPageTest, OnlyForWebAddresses) {
    for (const QString& url :
         {QStringLiteral("javascript:alert(1)"), QStringLiteral("file:///etc/passwd"),
          QStringLiteral("vuvovuvad://callback?code=1"), QStringLiteral("https://"), QString()}) {
        EXPECT_TRUE(XdgBrowser::forwardingPage(QUrl(url)).isEmpty()) << url.toStdString();
    }
}

// The agent's runtime folder in a temporary directory of its own.
class BrowserPrivateTest : public BrowserOpenTest {
protected:
    QString runtime() const { return qPath(m_root) + QStringLiteral("/runtime"); }

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(runtime()));
        ::chmod(QFile::encodeName(runtime()).constData(), 0700);
        m_runtime.emplace("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
    }
    void TearDown() override {
        XdgBrowser::removePages();
        m_runtime.reset();
    }

    std::optional<EnvironmentOverride> m_runtime;
};

TEST_F(BrowserPrivateTest, TheCommandLineNamesOnlyAUserOnlyPage) {
    ASSERT_TRUE(writeRecordingScript(script(), record()));
    const EnvironmentOverride browser(
        "BROWSER", QFile::encodeName(script() + QStringLiteral(" --new-tab %s")));

    ASSERT_TRUE(Browser::openPrivately(signInURL));

    const QStringList command = recordedLines(waitForFile(record()));
    ASSERT_EQ(command.size(), 3);
    EXPECT_EQ(command.mid(0, 2), (QStringList{script(), QStringLiteral("--new-tab")}));
    const QUrl given(command[2], QUrl::StrictMode);
    ASSERT_TRUE(given.isLocalFile()) << command[2].toStdString();
    EXPECT_FALSE(command.join(u' ').contains(QStringLiteral("sign-in")));
    EXPECT_FALSE(command.join(u' ').contains(QStringLiteral("two")));
    const QString page = given.toLocalFile();
    EXPECT_EQ(QFileInfo(page).absolutePath(), runtime() + QStringLiteral("/vuvovuvad/browser"));
    EXPECT_EQ(modeOf(page), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(page).absolutePath()), 0700u);
    EXPECT_EQ(modeOf(runtime() + QStringLiteral("/vuvovuvad")), 0700u);
    EXPECT_EQ(readAll(page), XdgBrowser::forwardingPage(signInURL));

    // Each page is a new file; all of them go at once.
    QFile::remove(record());
    ASSERT_TRUE(Browser::openPrivately(signInURL));
    const QString second = QUrl(recordedLines(waitForFile(record())).value(2)).toLocalFile();
    EXPECT_NE(second, page);
    Browser::closePrivatePages();
    EXPECT_FALSE(QFileInfo::exists(page));
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_TRUE(QDir(QFileInfo(page).absolutePath()).isEmpty());
}

TEST_F(BrowserPrivateTest, NoPageIsLeftWhenNoBrowserStarts) {
    const EnvironmentOverride browser("BROWSER", QByteArray("/nonexistent/a:/nonexistent/b --x"));
    EXPECT_FALSE(Browser::openPrivately(signInURL));
    EXPECT_TRUE(QDir(XdgBrowser::pageDirectory()).isEmpty());
    // Nor for an address that is not a web page.
    ASSERT_TRUE(writeRecordingScript(script(), record()));
    const EnvironmentOverride working("BROWSER", QFile::encodeName(script()));
    EXPECT_FALSE(Browser::openPrivately(QUrl(QStringLiteral("javascript:alert(1)"))));
    EXPECT_TRUE(QDir(XdgBrowser::pageDirectory()).isEmpty());
}

TEST_F(BrowserPrivateTest, APageFolderOfAnotherKindIsNotWrittenTo) {
    // A link where the folder should be: the page is not written through it.
    const QString elsewhere = qPath(m_root) + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(runtime() + QStringLiteral("/vuvovuvad")));
    ASSERT_TRUE(QFile::link(elsewhere, XdgBrowser::pageDirectory()));
    ASSERT_TRUE(writeRecordingScript(script(), record()));
    const EnvironmentOverride browser("BROWSER", QFile::encodeName(script()));
    EXPECT_FALSE(Browser::openPrivately(signInURL));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

TEST_F(BrowserOpenTest, FalseWhenNoBrowserStarts) {
    const EnvironmentOverride browser("BROWSER", QByteArray("/nonexistent/a:/nonexistent/b --x"));
    EXPECT_FALSE(Browser::open(signInURL));

    const EnvironmentOverride noBrowser("BROWSER", std::nullopt);
    const EnvironmentOverride path("PATH", QFile::encodeName(qPath(m_root)));
    EXPECT_FALSE(Browser::open(signInURL)) << "xdg-open is not on this PATH";
}

} // namespace
} // namespace vuvo
