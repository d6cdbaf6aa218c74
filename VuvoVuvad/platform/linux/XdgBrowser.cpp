#include "VuvoVuvad/platform/linux/XdgBrowser.h"

#include <QProcess>

namespace vuvo::XdgBrowser {

namespace {

using namespace Qt::StringLiterals;

bool startDetached(const QStringList& command) {
    if (command.isEmpty()) {
        return false;
    }
    return QProcess::startDetached(command.first(), command.mid(1));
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
        if (word.contains(u"%s"_s)) {
            // replace() does not look again at what it inserted.
            word.replace(u"%s"_s, address);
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
        return startDetached({u"xdg-open"_s, url.toString(QUrl::FullyEncoded)});
    }
    for (const QString& entry : browsers.split(u':', Qt::SkipEmptyParts)) {
        if (startDetached(commandFor(entry, url))) {
            return true;
        }
    }
    return false;
}

} // namespace vuvo::XdgBrowser
