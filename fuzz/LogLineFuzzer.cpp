// Feeds arbitrary bytes to the log store's reader as the content of this run's log file, the way
// the activity window and the diagnostics read it back: every entry, and the entries from a start
// (the reader's cursor), which skips earlier lines without decoding them. None may crash; the
// cheap skip must drop exactly the entries before the start; and each entry read, logged again,
// reaches the terminal mirror as one line with no control character in it.
#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/log/LogStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using vuvo::LogStore;
using Entries = std::vector<LogStore::Entry>;

// A broken promise is a finding; the line tells which.
void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

struct Stores {
    QTemporaryDir directory;
    int pipeEnds[2] = {-1, -1};
    std::unique_ptr<LogStore> reader;
    std::unique_ptr<LogStore> mirror;

    Stores() {
        require(directory.isValid() && ::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) == 0);
        LogStore::Options quiet;
        quiet.mirrorFd = -1;
        reader = std::make_unique<LogStore>(directory.filePath(QStringLiteral("read")),
                                            QStringLiteral("org.example.fuzz"), quiet);
        LogStore::Options mirrored;
        mirrored.mirrorFd = pipeEnds[1];
        mirrored.maxFileBytes = 64 * 1024;
        mirror = std::make_unique<LogStore>(directory.filePath(QStringLiteral("mirror")),
                                            QStringLiteral("org.example.fuzz"), mirrored);
    }
};

Stores& stores() {
    static Stores instance;
    return instance;
}

void replaceContent(const QString& path, const QByteArray& content) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    require(fd >= 0);
    require(::write(fd, content.constData(), std::size_t(content.size())) == content.size());
    ::close(fd);
}

Entries readSince(const LogStore& store, const QDateTime& from) {
    try {
        return store.entriesOfCurrentRunSince(from);
    } catch (...) {
        std::abort();
    }
}

void checkSince(const LogStore& store, const Entries& all, const QDateTime& from) {
    if (!from.isValid()) {
        return;
    }
    Entries expected;
    for (const LogStore::Entry& entry : all) {
        if (entry.time >= from) {
            expected.push_back(entry);
        }
    }
    require(readSince(store, from) == expected);
}

// One line on the mirror: the readable form ends with its only line break, and nothing in it
// steers a terminal.
void checkMirror(Stores& stores, const LogStore::Entry& entry) {
    if (entry.message.size() + entry.category.size() + entry.subsystem.size() > 4000) {
        return; // the pipe holds what fits; the escapes grow the text
    }
    stores.mirror->write(entry.level, entry.subsystem, entry.category, entry.message);
    QByteArray line;
    char buffer[4096];
    for (ssize_t got; (got = ::read(stores.pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        line.append(buffer, got);
    }
    require(line.endsWith('\n') && line.count('\n') == 1);
    line.chop(1);
    for (const QChar character : QString::fromUtf8(line)) {
        const char16_t c = character.unicode();
        require(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !(c >= 0x202A && c <= 0x202E) &&
                !(c >= 0x2066 && c <= 0x2069));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Stores& all = stores();
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    replaceContent(all.reader->currentFilePath(), content);

    Entries entries;
    try {
        entries = all.reader->entriesOfCurrentRun();
    } catch (...) {
        std::abort();
    }
    require(LogStore::readFile(all.reader->currentFilePath()) == entries);

    // Line by line, as parseLine reads one.
    Entries lineByLine;
    for (const QByteArray& line : content.split('\n')) {
        if (auto entry = LogStore::parseLine(line)) {
            lineByLine.push_back(std::move(*entry));
        }
    }
    require(lineByLine == entries);
    for (const LogStore::Entry& entry : entries) {
        require(entry.time.isValid() && entry.time.timeSpec() == Qt::UTC);
        vuvo::LogReader::Entry shown{{}, entry.time, entry.level, entry.category, entry.message};
        require(!vuvo::LogReader::deduplicationKey(shown).isEmpty());
    }

    // Starts: the first line read as a time, and the times of the entries and next to them.
    checkSince(*all.reader, entries,
               QDateTime::fromString(QString::fromUtf8(content.left(content.indexOf('\n'))),
                                     Qt::ISODateWithMs));
    for (std::size_t i = 0; i < entries.size() && i < 3; ++i) {
        for (const int offset : {-1, 0, 1}) {
            checkSince(*all.reader, entries, entries[i].time.addMSecs(offset));
        }
    }

    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        checkMirror(all, entries[i]);
    }
    return 0;
}
