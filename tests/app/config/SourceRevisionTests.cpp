#include "VuvoVuvad/config/Configuration.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace vuvo {
namespace {

// Runs a program to its end; its standard output, trimmed. A test failure when it fails.
QString run(const QString& program, const QStringList& arguments, const QString& directory) {
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0)
        << program.toStdString() << " " << arguments.join(u' ').toStdString() << ": "
        << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString git(const QString& directory, QStringList arguments) {
    arguments.prepend(QStringLiteral("user.email=builder@localhost"));
    arguments.prepend(QStringLiteral("-c"));
    arguments.prepend(QStringLiteral("user.name=Builder"));
    arguments.prepend(QStringLiteral("-c"));
    return run(QStringLiteral("git"), arguments, directory);
}

void commitFile(const QString& repository, const QString& name) {
    QFile file(QDir(repository).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("content\n");
    file.close();
    git(repository, {QStringLiteral("add"), name});
    git(repository, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), name});
}

// Runs the build's stamping step over `sourceDirectory` and answers the revision it wrote.
QString stamp(const QString& sourceDirectory, const QString& output) {
    run(QStringLiteral(VUVO_CMAKE_COMMAND),
        {QStringLiteral("-DSOURCE_DIR=") + sourceDirectory, QStringLiteral("-DOUTPUT=") + output,
         QStringLiteral("-P"), QStringLiteral(VUVO_SOURCE_REVISION_SCRIPT)},
        sourceDirectory);
    QFile file(output);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "no stamped source";
    const QString text = QString::fromUtf8(file.readAll());
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral(R"re(return "([^"]*)";)re")).match(text);
    EXPECT_TRUE(match.hasMatch()) << text.toStdString();
    return match.captured(1);
}

class SourceRevisionTest : public ::testing::Test {
protected:
    QString path(const char* name) const {
        return QString::fromStdString((m_directory / name).string());
    }
    tern::testing::TemporaryDirectory m_directory;
};

TEST_F(SourceRevisionTest, StampsTheCheckoutsCommitOrUnknown) {
    struct Case {
        const char* name;
        // Makes the tree in the folder; answers the revision expected.
        std::function<QString(const QString& tree)> prepare;
    };
    const std::vector<Case> cases = {
        {"a source tarball without git", [](const QString&) { return QStringLiteral("unknown"); }},
        {"a checkout with a commit",
         [](const QString& tree) {
             git(tree, {QStringLiteral("init"), QStringLiteral("-q")});
             commitFile(tree, QStringLiteral("a.txt"));
             return git(tree, {QStringLiteral("rev-parse"), QStringLiteral("--short=12"),
                               QStringLiteral("HEAD")});
         }},
        {"a checkout before its first commit",
         [](const QString& tree) {
             git(tree, {QStringLiteral("init"), QStringLiteral("-q")});
             return QStringLiteral("unknown");
         }},
        {"a tarball unpacked inside another checkout",
         [](const QString& tree) {
             git(tree, {QStringLiteral("init"), QStringLiteral("-q")});
             commitFile(tree, QStringLiteral("a.txt"));
             return QStringLiteral("unknown");
         }},
    };
    int index = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const QString tree = path("tree") + QString::number(++index);
        ASSERT_TRUE(QDir().mkpath(tree));
        const QString expected = testCase.prepare(tree);
        QString stamped = tree;
        if (QString::fromUtf8(testCase.name).contains(QStringLiteral("inside"))) {
            stamped = tree + QStringLiteral("/unpacked");
            ASSERT_TRUE(QDir().mkpath(stamped));
        }
        EXPECT_EQ(stamp(stamped, path("out") + QString::number(index) + QStringLiteral(".cpp")),
                  expected);
    }
}

TEST_F(SourceRevisionTest, TheStampedSourceChangesOnlyWithTheCommit) {
    const QString tree = path("tree");
    ASSERT_TRUE(QDir().mkpath(tree));
    git(tree, {QStringLiteral("init"), QStringLiteral("-q")});
    commitFile(tree, QStringLiteral("a.txt"));
    const QString output = path("SourceRevision.cpp");
    const QString first = stamp(tree, output);
    // Back-dated, so that a rewrite would show in the modification time.
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-3600);
    ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    file.close();

    EXPECT_EQ(stamp(tree, output), first);
    EXPECT_EQ(QFileInfo(output).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch())
        << "an unchanged revision rewrote the source (everything would recompile)";

    commitFile(tree, QStringLiteral("b.txt"));
    const QString second = stamp(tree, output);
    EXPECT_NE(second, first);
    EXPECT_GT(QFileInfo(output).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
}

TEST(BuiltSourceRevisionTest, IsAShortHexadecimalCommitOrUnknown) {
    const QString revision = Configuration::sourceRevision();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^([0-9a-f]{7,40}|unknown)$")).match(revision).hasMatch())
        << revision.toStdString();
}

} // namespace
} // namespace vuvo
