#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// The user's browser as freedesktop systems name it: the commands of $BROWSER, else xdg-open.
namespace vuvo::XdgBrowser {

// The program and arguments one entry of $BROWSER runs for `url`: the entry split into words on
// spaces, "%s" in a word replaced by the URL, or the URL appended as the last word when no word
// holds "%s". The URL is always one word of its own, fully percent-encoded. Empty for an entry
// without words.
QStringList commandFor(const QString& browserEntry, const QUrl& url);

// Starts the browser on `url`, detached: each ':'-separated entry of $BROWSER in turn until one
// starts, or `xdg-open URL` when BROWSER is unset or empty. No shell is involved. True when a
// program started.
bool open(const QUrl& url);

// A page that sends the browser on to `url` at once: a meta refresh, a script that replaces the
// page (Back does not return to it) and a link with the id "continue" to follow by hand. The
// address is escaped for each place it stands in. Empty unless `url` is a valid http(s) URL.
QByteArray forwardingPage(const QUrl& url);

// Where openPrivately() writes its pages: "browser" in PrivateDirectory::runtimeDirectory().
QString pageDirectory();

// Writes forwardingPage(url) to a new file of mode 0600 in `directory` (made private first) and
// returns its path; empty when it could not be written.
QString writePage(const QUrl& url, const QString& directory);

// Starts the browser as open() does, but on the file URL of a page written to pageDirectory()
// for `url`: the command line, which every local user can read, holds only the page's path, and
// the address stays in a file of this user alone. The page is kept until removePages() (or the
// end of the process). False, and no page left, when none could be written or no program started.
bool openPrivately(const QUrl& url);

// Removes every page openPrivately() has written.
void removePages();

} // namespace vuvo::XdgBrowser
