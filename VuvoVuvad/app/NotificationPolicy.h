#pragma once

#include <QString>
#include <vector>

namespace vuvo {

// When the agent tells the person, with a desktop notification, that collection has stopped for a
// reason only they can remove: the backend ended the session (not a sign-out of their own), or
// the account's card wall went up. Each such state is told once when it arises and not again
// while it lasts; once it has cleared, its next rise is told again. Passing failures (a lost
// connection, a refused upload, the message source missing for a while) tell nothing: the status
// icon shows them, and they mend themselves or are the person's to see when they look.
class NotificationPolicy {
public:
    // What stops collection, as the model sees it now.
    struct Conditions {
        // Signed out because the backend ended the session.
        bool sessionEnded = false;
        // Signed in, and the backend refuses uploads until a payment method is on file.
        bool cardWall = false;
        bool operator==(const Conditions&) const = default;
    };

    struct Notice {
        QString summary;
        QString body;
        bool operator==(const Notice&) const = default;
    };

    // `known`: what the person has already been told of (a card wall stored by an earlier run
    // was told by that run).
    NotificationPolicy() = default;
    explicit NotificationPolicy(Conditions known);

    // The notices to show now that the conditions are `now`: one for each that has arisen since
    // the last call.
    std::vector<Notice> update(Conditions now);

    static Notice sessionEndedNotice();
    static Notice cardWallNotice();

private:
    Conditions m_last;
};

} // namespace vuvo
