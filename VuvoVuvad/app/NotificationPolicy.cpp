#include "VuvoVuvad/app/NotificationPolicy.h"

namespace vuvo {

NotificationPolicy::NotificationPolicy(Conditions known)
    : m_last(known) {}

std::vector<NotificationPolicy::Notice> NotificationPolicy::update(Conditions now) {
    std::vector<Notice> notices;
    if (now.sessionEnded && !m_last.sessionEnded) {
        notices.push_back(sessionEndedNotice());
    }
    if (now.cardWall && !m_last.cardWall) {
        notices.push_back(cardWallNotice());
    }
    m_last = now;
    return notices;
}

NotificationPolicy::Notice NotificationPolicy::sessionEndedNotice() {
    return {QStringLiteral("Signed out"),
            QStringLiteral("Your session has ended, so no messages are being sent. Sign in again "
                           "to continue.")};
}

NotificationPolicy::Notice NotificationPolicy::cardWallNotice() {
    return {QStringLiteral("Collection paused"),
            QStringLiteral("The account needs a payment method on file. Collection resumes once "
                           "one is added.")};
}

} // namespace vuvo
