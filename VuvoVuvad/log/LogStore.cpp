#include "VuvoVuvad/log/LogStore.h"

#include "VuvoVuvad/runtime/TerminalText.h"
#include "core/support/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vuvo {

namespace {

const QString rotatedSuffix = QStringLiteral(".1");

// "<run>.jsonl" and its rotated part "<run>.jsonl.1"; the run's start time sorts as text.
const QRegularExpression& runFilePattern() {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{8}T\d{6}\.\d{3}Z-(\d+)\.jsonl)(\.1)?$)"));
    return pattern;
}

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

[[noreturn]] void throwFileSystemError(const char* what, const QString& path, int error) {
    throw tern::FileSystemError(std::string("Could not ") + what + " " + path.toStdString() + ": " +
                                errnoText(error) + ".");
}

void writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Nowhere left to report a failure of the log itself: the entry is dropped.
            return;
        }
        data += written;
        left -= written;
    }
}

void appendJsonString(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

QString isoTime(const QDateTime& time) {
    return time.toString(Qt::ISODateWithMs);
}

QByteArray jsonLine(const QDateTime& time, LogLevel level, const QString& subsystem,
                    const QString& category, qint64 pid, const QString& message) {
    QByteArray line;
    line.reserve(128 + message.size());
    line.append("{\"time\":");
    appendJsonString(line, isoTime(time));
    line.append(",\"level\":");
    appendJsonString(line, toString(level));
    line.append(",\"subsystem\":");
    appendJsonString(line, subsystem);
    line.append(",\"category\":");
    appendJsonString(line, category);
    line.append(",\"pid\":");
    line.append(QByteArray::number(pid));
    line.append(",\"message\":");
    appendJsonString(line, message);
    line.append("}\n");
    return line;
}

// "2024-03-01T12:00:00.123Z default collector: Scan done." on one line. The mirror goes to a
// terminal, and messages quote text from outside (a backend's error): nothing in them may steer
// it or break the line.
QByteArray readableLine(const QDateTime& time, LogLevel level, const QString& category,
                        const QString& message) {
    const auto flat = [](const QString& text) {
        return TerminalText::escapeControls(text, TerminalText::LineBreaks::escape);
    };
    return (isoTime(time) + QLatin1Char(' ') + toString(level) + QLatin1Char(' ') + flat(category) +
            QStringLiteral(": ") + flat(message) + QLatin1Char('\n'))
        .toUtf8();
}

// Every line write() produces begins with {"time":"<24 characters>", a UTC time with
// milliseconds, "2024-03-01T12:00:00.123Z", whose text sorts like the time itself.
constexpr QByteArrayView leadingTimePrefix = "{\"time\":\"";
constexpr qsizetype timeLength = 24;

bool hasTimeShape(QByteArrayView time) {
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    for (qsizetype i = 0; i < timeLength; ++i) {
        const char expected = shape[i];
        if (expected == 'd' ? (time[i] < '0' || time[i] > '9') : time[i] != expected) {
            return false;
        }
    }
    return true;
}

// The time text a line begins with when it begins the way write() begins one; none otherwise.
std::optional<QByteArrayView> leadingTime(QByteArrayView line) {
    if (line.size() < leadingTimePrefix.size() + timeLength + 1 ||
        !line.startsWith(leadingTimePrefix) || line[leadingTimePrefix.size() + timeLength] != '"') {
        return std::nullopt;
    }
    const QByteArrayView time = line.sliced(leadingTimePrefix.size(), timeLength);
    return hasTimeShape(time) ? std::optional(time) : std::nullopt;
}

bool processIsAlive(qint64 pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Creates every missing directory of `path` for the user alone.
void makePrivateDirectories(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    for (QString current = absolute; !QFileInfo::exists(current);
         current = QFileInfo(current).path()) {
        missing.prepend(current);
        if (current == QFileInfo(current).path()) {
            break;
        }
    }
    for (const QString& directory : missing) {
        if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0 && errno != EEXIST) {
            throwFileSystemError("create the log folder", directory, errno);
        }
    }
    if (::chmod(QFile::encodeName(absolute).constData(), 0700) != 0) {
        throwFileSystemError("restrict access to the log folder", absolute, errno);
    }
}

// Closes the file it holds when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return m_fd; }

private:
    void reset() noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int m_fd = -1;
};

// -1 with errno set when the file cannot be opened.
int openForReading(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
}

QByteArray readAllOrThrow(int fd, const QString& path) {
    QByteArray content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        content.reserve(static_cast<qsizetype>(status.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileSystemError("read the log file", path, errno);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<qsizetype>(got));
    }
}

} // namespace

// Where a read starts. An earlier line of write()'s shape is recognised by comparing the bytes
// of its leading time, before any JSON is decoded. Any other shape of line is decoded and
// compared as a date.
class LogStore::Since {
public:
    explicit Since(const QDateTime& from)
        : m_from(from.toUTC())
        , m_text(isoTime(m_from).toLatin1()) {}

    // Whether the line certainly holds an entry before the start.
    bool skipsCheaply(QByteArrayView line) const {
        const std::optional<QByteArrayView> time = leadingTime(line);
        if (m_text.size() != timeLength || !time) {
            return false;
        }
        return std::memcmp(time->data(), m_text.constData(), timeLength) < 0;
    }

    bool admits(const Entry& entry) const { return entry.time >= m_from; }

private:
    QDateTime m_from;
    QByteArray m_text;
};

void LogStore::appendEntries(const QByteArray& content, const Since* since,
                             std::vector<Entry>& entries) {
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0) {
            end = content.size();
        }
        const QByteArrayView line = QByteArrayView(content).sliced(start, end - start);
        start = end + 1;
        if (since && since->skipsCheaply(line)) {
            continue;
        }
        if (auto entry = parseLine(line)) {
            if (!since || since->admits(*entry)) {
                entries.push_back(std::move(*entry));
            }
        }
    }
}

QString LogStore::defaultDirectory() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/vuvovuvad/log");
}

LogStore::LogStore(const QString& directory, QString subsystem)
    : LogStore(directory, std::move(subsystem), Options{}) {}

LogStore::LogStore(const QString& directory, QString subsystem, Options options)
    : m_directory(QDir::cleanPath(QDir(directory).absolutePath()))
    , m_subsystem(std::move(subsystem))
    , m_options(options)
    , m_pid(::getpid()) {
    m_mirrorFd = m_options.mirrorFd.value_or(::isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
    makePrivateDirectories(m_directory);
    pruneEarlierRuns();
    const QString start =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
    m_path = m_directory + QLatin1Char('/') + start + QLatin1Char('-') + QString::number(m_pid) +
             QStringLiteral(".jsonl");
    openFile(false);
    if (m_fd < 0) {
        throwFileSystemError("create the log file", m_path, errno);
    }
}

LogStore::~LogStore() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void LogStore::write(LogLevel level, const QString& category, const QString& message) {
    write(level, m_subsystem, category, message);
}

void LogStore::write(LogLevel level, const QString& subsystem, const QString& category,
                     const QString& message) {
    const std::lock_guard lock(m_mutex);
    // Taken under the lock, so that times never go backwards in the file.
    const QDateTime time = QDateTime::currentDateTimeUtc();
    const QByteArray line = jsonLine(time, level, subsystem, category, m_pid, message);
    if (m_fd >= 0 && m_fileBytes > 0 && m_fileBytes + line.size() > m_options.maxFileBytes) {
        rotate();
    }
    if (m_fd >= 0) {
        writeAll(m_fd, line);
        m_fileBytes += line.size();
    }
    if (m_mirrorFd >= 0) {
        // Another subsystem's entries name it, so that they stand out from the application's.
        writeAll(m_mirrorFd,
                 readableLine(time, level,
                              subsystem == m_subsystem ? category
                                                       : subsystem + QLatin1Char('/') + category,
                              message));
    }
}

std::vector<LogStore::Entry> LogStore::entriesOfCurrentRun() const {
    const std::lock_guard lock(m_mutex);
    std::vector<Entry> entries = readFile(m_path + rotatedSuffix);
    std::vector<Entry> current = readFile(m_path);
    entries.insert(entries.end(), std::make_move_iterator(current.begin()),
                   std::make_move_iterator(current.end()));
    return entries;
}

std::optional<LogStore::Entry> LogStore::parseLine(QByteArrayView line) {
    while (!line.isEmpty() && (line.back() == '\n' || line.back() == '\r')) {
        line.chop(1);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue time = object.value(u"time");
    const QJsonValue level = object.value(u"level");
    const QJsonValue subsystem = object.value(u"subsystem");
    const QJsonValue category = object.value(u"category");
    const QJsonValue pid = object.value(u"pid");
    const QJsonValue message = object.value(u"message");
    if (!time.isString() || !level.isString() || !subsystem.isString() || !category.isString() ||
        !pid.isDouble() || !message.isString()) {
        return std::nullopt;
    }
    Entry entry;
    entry.time = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
    const auto parsedLevel = logLevelFromString(level.toString());
    if (!entry.time.isValid() || !parsedLevel) {
        return std::nullopt;
    }
    entry.time = entry.time.toUTC();
    // A line that begins as write() begins one is read by its leading bytes when a read starts
    // from a date: its time must be the one those bytes say. Otherwise (a second "time" key
    // further on, an hour of 24 that means the next day) it is not a line write() produced.
    if (const std::optional<QByteArrayView> leading = leadingTime(line);
        leading && isoTime(entry.time).toLatin1() != *leading) {
        return std::nullopt;
    }
    entry.level = *parsedLevel;
    entry.subsystem = subsystem.toString();
    entry.category = category.toString();
    entry.pid = pid.toInteger();
    entry.message = message.toString();
    return entry;
}

std::vector<LogStore::Entry> LogStore::readFile(const QString& path) {
    std::vector<Entry> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    appendEntries(file.readAll(), nullptr, entries);
    return entries;
}

std::vector<LogStore::Entry> LogStore::entriesOfCurrentRunSince(const QDateTime& from) const {
    const QString rotatedPath = m_path + rotatedSuffix;
    FileDescriptor rotated;
    FileDescriptor current;
    int rotatedError = 0;
    int currentError = 0;
    {
        const std::lock_guard lock(m_mutex);
        rotated = FileDescriptor(openForReading(rotatedPath));
        rotatedError = rotated.get() < 0 ? errno : 0;
        current = FileDescriptor(openForReading(m_path));
        currentError = current.get() < 0 ? errno : 0;
    }
    // Until the first rotation there is no rotated part.
    if (rotated.get() < 0 && rotatedError != ENOENT) {
        throwFileSystemError("open the log file", rotatedPath, rotatedError);
    }
    if (current.get() < 0) {
        throwFileSystemError("open the log file", m_path, currentError);
    }
    const Since since(from);
    std::vector<Entry> entries;
    if (rotated.get() >= 0) {
        appendEntries(readAllOrThrow(rotated.get(), rotatedPath), &since, entries);
    }
    appendEntries(readAllOrThrow(current.get(), m_path), &since, entries);
    return entries;
}

QStringList LogStore::runFiles(const QString& directory) {
    QStringList names;
    for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden)) {
        if (runFilePattern().match(name).hasMatch()) {
            names.append(name);
        }
    }
    // "<run>.jsonl" sorts before "<run>.jsonl.1"; the rotated part holds the older entries.
    std::sort(names.begin(), names.end(), [](const QString& lhs, const QString& rhs) {
        const auto left = runFilePattern().match(lhs);
        const auto right = runFilePattern().match(rhs);
        if (left.captured(1) != right.captured(1)) {
            return left.captured(1) < right.captured(1);
        }
        return left.hasCaptured(3) && !right.hasCaptured(3);
    });
    QStringList paths;
    for (const QString& name : names) {
        paths.append(directory + QLatin1Char('/') + name);
    }
    return paths;
}

void LogStore::pruneEarlierRuns() const {
    struct Run {
        qint64 bytes = 0;
        qint64 pid = 0;
        QStringList paths;
    };
    std::map<QString, Run> runs; // by name, so oldest first
    for (const QString& path : runFiles(m_directory)) {
        const auto match = runFilePattern().match(QFileInfo(path).fileName());
        Run& run = runs[match.captured(1)];
        run.bytes += QFileInfo(path).size();
        run.pid = match.captured(2).toLongLong();
        run.paths.append(path);
    }
    qint64 total = 0;
    for (const auto& [name, run] : runs) {
        total += run.bytes;
    }
    const qint64 budget = std::max<qint64>(0, m_options.maxTotalBytes - 2 * m_options.maxFileBytes);
    for (auto& [name, run] : runs) {
        if (total <= budget) {
            break;
        }
        if (processIsAlive(run.pid)) {
            continue;
        }
        for (const QString& path : run.paths) {
            QFile::remove(path);
        }
        total -= run.bytes;
    }
}

void LogStore::openFile(bool truncate) {
    const int flags =
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
    m_fd = ::open(QFile::encodeName(m_path).constData(), flags, 0600);
    if (m_fd < 0) {
        return;
    }
    ::fchmod(m_fd, 0600);
    struct stat status {};
    m_fileBytes = ::fstat(m_fd, &status) == 0 ? static_cast<qint64>(status.st_size) : 0;
}

void LogStore::rotate() {
    ::close(m_fd);
    m_fd = -1;
    const QByteArray current = QFile::encodeName(m_path);
    const QByteArray rotated = QFile::encodeName(m_path + rotatedSuffix);
    if (::rename(current.constData(), rotated.constData()) != 0) {
        // Keep going in the same file rather than lose entries.
        openFile(false);
        m_fileBytes = 0;
        return;
    }
    openFile(true);
}

} // namespace vuvo
