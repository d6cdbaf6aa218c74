#pragma once

#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/auth/DeviceAuth.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <vector>

namespace vuvo::testing {

// The user's browser in a test: it loads the web site's /link page that a sign-in opens, as a
// browser would, and hands the page's redirect (the vuvovuvad: callback) to the auth service,
// as the second copy started by the browser would. The reference backend's link mode decides
// what the redirect says.
class FakeBrowser {
public:
    explicit FakeBrowser(QNetworkAccessManager& network);

    // The opener to give the sign-in; this object must outlive it.
    DeviceAuth::BrowserOpener opener();
    void deliverTo(AuthService& service) { m_service = &service; }
    // When off, pages are recorded but nothing is loaded: the sign-in waits.
    void setFollowing(bool following) { m_following = following; }

    const std::vector<QUrl>& openedPages() const noexcept { return m_opened; }
    const std::vector<QUrl>& deliveredCallbacks() const noexcept { return m_delivered; }

private:
    static QCoro::Task<void> follow(FakeBrowser* browser, QUrl page);

    QNetworkAccessManager* m_network;
    QPointer<AuthService> m_service;
    bool m_following = true;
    std::vector<QUrl> m_opened;
    std::vector<QUrl> m_delivered;
};

} // namespace vuvo::testing
