#include "tests/app/support/AuthTesting.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace vuvo::testing {

FakeBrowser::FakeBrowser(QNetworkAccessManager& network)
    : m_network(&network) {}

DeviceAuth::BrowserOpener FakeBrowser::opener() {
    return [this](const QUrl& page) {
        m_opened.push_back(page);
        if (m_following) {
            follow(this, page);
        }
        return true;
    };
}

QCoro::Task<void> FakeBrowser::follow(FakeBrowser* browser, QUrl page) {
    QNetworkRequest request(page);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        browser->m_network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply.get();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl callback = QUrl::fromEncoded(reply->rawHeader("Location"), QUrl::StrictMode);
    if (status != 302 || !callback.isValid()) {
        ADD_FAILURE() << "the sign-in page answered " << status << " without a redirect";
        co_return;
    }
    browser->m_delivered.push_back(callback);
    if (browser->m_service) {
        browser->m_service->deliverCallback(callback);
    }
}

} // namespace vuvo::testing
