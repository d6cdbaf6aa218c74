#pragma once

#include <QUrl>

// Opens web pages in the user's browser, the way this system names it; each system's back ends
// define it.
namespace vuvo::Browser {

// Starts the browser on `url`, detached, without a shell. True when a program started.
bool open(const QUrl& url);

} // namespace vuvo::Browser
