#pragma once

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

} // namespace vuvo::XdgBrowser
