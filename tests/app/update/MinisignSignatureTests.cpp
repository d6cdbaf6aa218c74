// The signature reader against what the real minisign tool writes, and against damaged input.
#include "VuvoVuvad/update/MinisignPublicKey.h"
#include "VuvoVuvad/update/MinisignSignature.h"
#include "VuvoVuvad/update/UpdateError.h"
#include "devserver/MinisignKey.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using tern::testing::TemporaryDirectory;

QByteArray readFile(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return file.readAll();
}

void writeFile(const std::filesystem::path& path, const QByteArray& bytes) {
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Runs minisign with the arguments; its exit code.
int minisign(const QStringList& arguments) {
    QProcess process;
    process.setProgram(QStringLiteral("minisign"));
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForFinished(30000)) {
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString path(const TemporaryDirectory& folder, const char* name) {
    return QString::fromStdString((folder / name).string());
}

class MinisignToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty()) {
            GTEST_SKIP() << "minisign is not installed (./run setup installs it)";
        }
        ASSERT_EQ(
            minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                      path(m_folder, "key.pub"), QStringLiteral("-s"), path(m_folder, "key.sec")}),
            0);
        m_key = readFile(m_folder / "key.pub").split('\n').value(1);
        writeFile(m_folder / "package", QByteArray("the bytes of a release\n", 23));
    }

    QByteArray sign(QStringList extra) {
        QStringList arguments{QStringLiteral("-S"),
                              QStringLiteral("-s"),
                              path(m_folder, "key.sec"),
                              QStringLiteral("-m"),
                              path(m_folder, "package"),
                              QStringLiteral("-t"),
                              QStringLiteral("timestamp:1 file:package")};
        arguments += extra;
        EXPECT_EQ(minisign(arguments), 0);
        return readFile(m_folder / "package.minisig");
    }

    TemporaryDirectory m_folder;
    QByteArray m_key;
};

TEST_F(MinisignToolTest, VerifiesWhatMinisignSignsByDefaultAndInLegacyMode) {
    const MinisignPublicKey key = MinisignPublicKey::fromBase64(m_key);
    const QByteArray message = readFile(m_folder / "package");
    for (const bool legacy : {false, true}) {
        const QByteArray text = sign(legacy ? QStringList{QStringLiteral("-l")} : QStringList{});
        const MinisignSignature signature = MinisignSignature::parse(text);
        EXPECT_EQ(signature.algorithm(), legacy ? MinisignSignature::Algorithm::legacy
                                                : MinisignSignature::Algorithm::prehashed);
        EXPECT_EQ(signature.trustedComment(), QByteArray("timestamp:1 file:package"));
        EXPECT_NO_THROW(signature.verify(key, message, QStringLiteral("the package")));
        // One bit of the file changed.
        QByteArray changed = message;
        changed[3] = char(changed[3] ^ 0x20);
        try {
            signature.verify(key, changed, QStringLiteral("the package"));
            ADD_FAILURE() << "a changed file verified";
        } catch (const SignatureError& error) {
            EXPECT_EQ(error.description(),
                      "The signature of the package does not match its content: it was changed "
                      "after it was signed.");
        }
    }
    // The key identifier as minisign prints it in the .pub file's comment.
    EXPECT_TRUE(readFile(m_folder / "key.pub").contains(key.keyIdText()));
}

TEST_F(MinisignToolTest, RefusesAChangedTrustedComment) {
    QByteArray text = sign({});
    text.replace("timestamp:1", "timestamp:2");
    const MinisignSignature signature = MinisignSignature::parse(text);
    try {
        signature.verify(MinisignPublicKey::fromBase64(m_key), readFile(m_folder / "package"),
                         QStringLiteral("the feed"));
        ADD_FAILURE() << "a changed trusted comment verified";
    } catch (const SignatureError& error) {
        EXPECT_EQ(error.description(), "The trusted comment of the signature of the feed was "
                                       "changed after it was signed.");
    }
}

TEST_F(MinisignToolTest, RefusesASignatureByAnotherKey) {
    const QByteArray text = sign({});
    const devserver::MinisignKey other;
    try {
        MinisignSignature::parse(text).verify(
            MinisignPublicKey::fromBase64(QByteArray::fromStdString(other.publicKeyBase64())),
            readFile(m_folder / "package"), QStringLiteral("the update feed"));
        ADD_FAILURE() << "another key verified";
    } catch (const SignatureError& error) {
        EXPECT_EQ(error.description(), "The signature of the update feed was made with another "
                                       "key than this build's.");
    }
}

// The reference backend's signer writes what minisign itself accepts.
TEST_F(MinisignToolTest, MinisignAcceptsTheReferenceBackendsSignatures) {
    const devserver::MinisignKey key;
    writeFile(m_folder / "backend.pub", QByteArray::fromStdString(key.publicKeyFile()));
    const QByteArray message = readFile(m_folder / "package");
    for (const auto mode :
         {devserver::MinisignKey::Mode::prehashed, devserver::MinisignKey::Mode::legacy}) {
        writeFile(m_folder / "package.minisig",
                  QByteArray::fromStdString(key.sign(message.toStdString(), "file:x", mode)));
        EXPECT_EQ(minisign({QStringLiteral("-V"), QStringLiteral("-q"), QStringLiteral("-p"),
                            path(m_folder, "backend.pub"), QStringLiteral("-m"),
                            path(m_folder, "package")}),
                  0);
    }
}

TEST(MinisignSignatureTest, RefusesWhatIsNotASignatureWithASentence) {
    const devserver::MinisignKey key;
    const std::string good = key.sign("message", "comment");
    const QByteArray valid = QByteArray::fromStdString(good);
    QList<QByteArray> lines = valid.split('\n');
    const auto joined = [](QList<QByteArray> parts) { return parts.join('\n'); };
    struct Case {
        const char* name;
        QByteArray text;
        std::string sentence;
    };
    const std::string shape = "The signature is not in minisign's format.";
    QList<QByteArray> noUntrusted = lines;
    noUntrusted[0] = "comment: x";
    QList<QByteArray> badBase64 = lines;
    badBase64[1] = "not base64!";
    QList<QByteArray> shortBody = lines;
    shortBody[1] = QByteArray("EDxx").toBase64();
    QList<QByteArray> otherAlgorithm = lines;
    {
        QByteArray body = QByteArray::fromBase64(lines[1]);
        body[0] = 'X';
        otherAlgorithm[1] = body.toBase64();
    }
    QList<QByteArray> noTrusted = lines;
    noTrusted[2] = "comment: x";
    QList<QByteArray> shortGlobal = lines;
    shortGlobal[3] = QByteArray(32, 'a').toBase64();
    const std::vector<Case> cases = {
        {"empty", QByteArray(), shape},
        {"one line", lines[0], shape},
        {"no untrusted comment", joined(noUntrusted), shape},
        {"body not base64", joined(badBase64), shape},
        {"body too short", joined(shortBody), shape},
        {"other algorithm", joined(otherAlgorithm),
         "The signature uses an algorithm other than Ed25519."},
        {"no trusted comment", joined(noTrusted), shape},
        {"short global signature", joined(shortGlobal), shape},
        {"extra line", valid + "more\n", shape},
        {"NUL in comment",
         QByteArray(valid).replace("comment: comment", QByteArray("comment: c\0m", 12)), shape},
        {"too large", QByteArray(5000, 'a'),
         "The signature file is larger than a minisign signature can be."},
    };
    for (const Case& c : cases) {
        try {
            MinisignSignature::parse(c.text);
            ADD_FAILURE() << c.name << " was read";
        } catch (const SignatureError& error) {
            EXPECT_EQ(error.description(), c.sentence) << c.name;
        }
    }
    // CRLF line ends and no final line break read as well.
    EXPECT_NO_THROW(MinisignSignature::parse(QByteArray(valid).replace("\n", "\r\n")));
    EXPECT_NO_THROW(MinisignSignature::parse(valid.chopped(1)));
}

TEST(MinisignPublicKeyTest, ReadsOnlyAMinisignKey) {
    const devserver::MinisignKey key;
    const QByteArray base64 = QByteArray::fromStdString(key.publicKeyBase64());
    EXPECT_NO_THROW(MinisignPublicKey::fromBase64(" " + base64 + "\n"));
    for (const QByteArray& bad :
         {QByteArray(), QByteArray("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
          QByteArray("RWQ!"), base64.left(40), QByteArray(300, 'A')}) {
        try {
            MinisignPublicKey::fromBase64(bad);
            ADD_FAILURE() << bad.constData() << " was read";
        } catch (const SignatureError& error) {
            EXPECT_EQ(error.description(), "The update signing key is not a minisign public key.");
        }
    }
}

} // namespace
} // namespace vuvo
