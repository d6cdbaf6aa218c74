#include "VuvoVuvad/platform/linux/XdgBrowser.h"

#include "VuvoVuvad/platform/PrivateDirectory.h"

#include <QFile>
#include <QProcess>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vuvo::XdgBrowser {

namespace {

bool startDetached(const QStringList& command) {
    if (command.isEmpty()) {
        return false;
    }
    return QProcess::startDetached(command.first(), command.mid(1));
}

// The pages openPrivately() wrote and has not removed yet; whatever is left goes when the process
// ends normally.
class WrittenPages {
public:
    WrittenPages() = default;
    ~WrittenPages() { removeAll(); }
    WrittenPages(const WrittenPages&) = delete;
    WrittenPages& operator=(const WrittenPages&) = delete;

    void add(QByteArray path) {
        const std::lock_guard lock(m_mutex);
        m_paths.push_back(std::move(path));
    }

    void removeAll() {
        const std::lock_guard lock(m_mutex);
        for (const QByteArray& path : m_paths) {
            ::unlink(path.constData());
        }
        m_paths.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<QByteArray> m_paths;
};

WrittenPages& writtenPages() {
    static WrittenPages pages;
    return pages;
}

// For a double-quoted attribute value.
QByteArray htmlEscaped(const QByteArray& text) {
    QByteArray escaped;
    for (const char byte : text) {
        switch (byte) {
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += byte;
        }
    }
    return escaped;
}

// For a double-quoted script string: anything but the characters of an encoded URL becomes a
// \xHH escape, so that nothing can end the string or the script.
QByteArray scriptEscaped(const QByteArray& text) {
    static const QByteArray plain = QByteArrayLiteral("-._~:/?#@!$&()*+,;=%");
    QByteArray escaped;
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        const bool alphanumeric = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
                                  (code >= '0' && code <= '9');
        if (alphanumeric || plain.contains(byte)) {
            escaped += byte;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", code);
            escaped += hex;
        }
    }
    return escaped;
}

bool writeAll(int descriptor, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(descriptor, bytes.constData() + done,
                                      static_cast<std::size_t>(bytes.size() - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += wrote;
    }
    return true;
}

} // namespace

QStringList commandFor(const QString& browserEntry, const QUrl& url) {
    const QString address = url.toString(QUrl::FullyEncoded);
    QStringList words = browserEntry.split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return {};
    }
    bool placed = false;
    for (QString& word : words) {
        if (word.contains(QStringLiteral("%s"))) {
            // replace() does not look again at what it inserted.
            word.replace(QStringLiteral("%s"), address);
            placed = true;
        }
    }
    if (!placed) {
        words.append(address);
    }
    return words;
}

bool open(const QUrl& url) {
    const QString browsers = qEnvironmentVariable("BROWSER");
    if (browsers.isEmpty()) {
        return startDetached({QStringLiteral("xdg-open"), url.toString(QUrl::FullyEncoded)});
    }
    for (const QString& entry : browsers.split(u':', Qt::SkipEmptyParts)) {
        if (startDetached(commandFor(entry, url))) {
            return true;
        }
    }
    return false;
}

QByteArray forwardingPage(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"https" && scheme != u"http") || url.host().isEmpty()) {
        return {};
    }
    const QByteArray address = url.toEncoded(QUrl::FullyEncoded);
    const QByteArray attribute = htmlEscaped(address);
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n"
           "<meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           attribute +
           "\">\n"
           "<title>Vuvo Vuvad sign-in</title>\n"
           "<script>window.location.replace(\"" +
           scriptEscaped(address) +
           "\");</script>\n"
           "</head>\n"
           "<body>\n"
           "<p><a id=\"continue\" href=\"" +
           attribute +
           "\">Continue to the sign-in page</a></p>\n"
           "</body>\n"
           "</html>\n";
}

QString pageDirectory() {
    return PrivateDirectory::runtimeDirectory() + QStringLiteral("/browser");
}

QString writePage(const QUrl& url, const QString& directory) {
    const QByteArray page = forwardingPage(url);
    if (page.isEmpty()) {
        return {};
    }
    try {
        PrivateDirectory::prepare(directory);
    } catch (const PrivateDirectoryError&) {
        return {};
    }
    // A fresh name each time, created exclusively: nothing that was there is written through.
    QByteArray path = QFile::encodeName(directory) + "/page-XXXXXX.html";
    const int descriptor = ::mkostemps(path.data(), 5, O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    const bool written = ::fchmod(descriptor, 0600) == 0 && writeAll(descriptor, page);
    if (::close(descriptor) != 0 || !written) {
        ::unlink(path.constData());
        return {};
    }
    return QFile::decodeName(path);
}

bool openPrivately(const QUrl& url) {
    try {
        // The runtime folder first: creating the page folder would otherwise make its parent
        // with the umask's mode.
        PrivateDirectory::prepare(PrivateDirectory::runtimeDirectory());
    } catch (const PrivateDirectoryError&) {
        return false;
    }
    const QString page = writePage(url, pageDirectory());
    if (page.isEmpty()) {
        return false;
    }
    if (!open(QUrl::fromLocalFile(page))) {
        QFile::remove(page);
        return false;
    }
    writtenPages().add(QFile::encodeName(page));
    return true;
}

void removePages() {
    writtenPages().removeAll();
}

} // namespace vuvo::XdgBrowser
