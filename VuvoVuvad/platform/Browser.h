#pragma once

#include <QUrl>

// Opens web pages in the user's browser, the way this system names it; each system's back ends
// define it.
namespace vuvo::Browser {

// Starts the browser on `url`, detached, without a shell. The address may end up on the
// browser's command line, which every local user can read: only for addresses that hold no
// secret. True when a program started.
bool open(const QUrl& url);

// Starts the browser on `url` (http or https), whose address holds secrets of a sign-in (its
// challenge and state): the address appears on no command line. What is left for the browser to
// find it by stays until closePrivatePages() or the end of the process. True when a program
// started.
bool openPrivately(const QUrl& url);

// Removes what openPrivately() left for the browser; a sign-in calls it when it ends.
void closePrivatePages();

} // namespace vuvo::Browser
