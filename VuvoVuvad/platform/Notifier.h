#pragma once

#include <QString>

namespace vuvo {

// Shows the person a short desktop notification; Platform::makeNotifier() builds the one of this
// system. Showing never fails for the caller: a desktop without a notification service shows
// nothing, and the back end says so in the log once.
class Notifier {
public:
    virtual ~Notifier() = default;

    // `summary` is one short line, `body` a sentence or two; neither may carry personal data.
    virtual void show(const QString& summary, const QString& body) = 0;

protected:
    Notifier() = default;
};

} // namespace vuvo
