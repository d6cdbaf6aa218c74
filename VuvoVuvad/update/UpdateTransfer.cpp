#include "VuvoVuvad/update/UpdateTransfer.h"

#include "VuvoVuvad/backend/HTTPExchange.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/update/MinisignSignature.h"
#include "VuvoVuvad/update/UpdateError.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>

namespace vuvo::UpdateTransfer {
namespace {

QNetworkRequest requestFor(const QUrl& url) {
    QNetworkRequest request(url);
    HTTPExchange::restrictRedirects(request);
    // A server that stops sending for this long has stalled.
    request.setTransferTimeout(30000);
    return request;
}

bool isHTTPS(const QUrl& url) {
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

// One GET, with the answer's body bounded; throws the exchange's TransportError.
QCoro::Task<QByteArray> get(QNetworkAccessManager* network, QUrl url,
                            std::chrono::milliseconds limit, qint64 maximumBytes,
                            std::function<void(qint64, qint64)> progress, std::stop_token stop) {
    QNetworkReply* reply = network->get(requestFor(url));
    if (progress) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, progress);
    }
    auto exchange = HTTPExchange::awaitAnswer(reply, limit, maximumBytes, std::move(stop));
    const HTTPExchange::Answer answer = co_await std::move(exchange);
    if (answer.status != 200) {
        throw TransportError(tern::URLError::badServerResponse);
    }
    co_return answer.body;
}

} // namespace

QCoro::Task<UpdateFeed> fetchFeed(QNetworkAccessManager* network, QUrl feedURL,
                                  MinisignPublicKey key, Limits limits, std::stop_token stop) {
    if (!network) {
        throw FeedError("This copy has no network access to check for updates with.");
    }
    if (!isHTTPS(feedURL)) {
        throw FeedError("The update feed's address is not HTTPS.");
    }
    QUrl signatureURL = feedURL;
    signatureURL.setPath(feedURL.path() + QStringLiteral(".minisig"));
    QByteArray feed;
    QByteArray signature;
    try {
        auto feedTask = get(network, feedURL, limits.feed, UpdateFeed::maximumBytes, {}, stop);
        feed = co_await std::move(feedTask);
        auto signatureTask =
            get(network, signatureURL, limits.feed, MinisignSignature::maximumBytes, {}, stop);
        signature = co_await std::move(signatureTask);
    } catch (const TransportError& error) {
        if (error.code() == tern::URLError::dataLengthExceedsMaximum) {
            throw FeedError("The update feed or its signature is larger than a feed can be.");
        }
        throw FeedError("The update feed could not be fetched: " + error.description());
    }
    try {
        MinisignSignature::parse(signature).verify(key, feed, QStringLiteral("the update feed"));
    } catch (const SignatureError& error) {
        throw FeedError(error.description());
    }
    co_return UpdateFeed::parse(feed);
}

void verifyPackage(const QByteArray& bytes, const UpdateFeed::Package& package,
                   const MinisignPublicKey& key) {
    if (bytes.size() != package.size) {
        throw PackageError("The downloaded update is not the size the update feed announced, so "
                           "it was deleted and nothing was installed.");
    }
    if (QCryptographicHash::hash(bytes, QCryptographicHash::Sha256) != package.sha256) {
        throw PackageError("The downloaded update does not have the SHA-256 digest the update "
                           "feed announced, so it was deleted and nothing was installed.");
    }
    try {
        MinisignSignature::parse(package.signature)
            .verify(key, bytes, QStringLiteral("the update package"));
    } catch (const SignatureError& error) {
        throw PackageError(error.description() +
                           " The download was deleted and nothing was installed.");
    }
}

QCoro::Task<QString> downloadPackage(QNetworkAccessManager* network, UpdateFeed::Package package,
                                     MinisignPublicKey key, QString folder, QString fileName,
                                     Progress progress, Limits limits, std::stop_token stop) {
    if (!network) {
        throw PackageError("This copy has no network access to download the update with.");
    }
    if (!isHTTPS(package.url)) {
        throw PackageError("The update's address is not HTTPS, so it was not downloaded.");
    }
    QByteArray bytes;
    try {
        // One byte more than announced is enough to tell a larger package.
        auto download =
            get(network, package.url, limits.package, package.size, progress, std::move(stop));
        bytes = co_await std::move(download);
    } catch (const TransportError& error) {
        if (error.code() == tern::URLError::dataLengthExceedsMaximum) {
            throw PackageError("The update is larger than the update feed announced, so its "
                               "download was stopped and nothing was installed.");
        }
        throw PackageError("The update could not be downloaded: " + error.description());
    }
    // Checked before the bytes are written anywhere: nothing may open an unverified package.
    verifyPackage(bytes, package, key);

    const QString path = folder + u'/' + fileName;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        file.cancelWriting();
        QFile::remove(path);
        throw PackageError("The verified update could not be saved to disk, so nothing was "
                           "installed.");
    }
    co_return path;
}

} // namespace vuvo::UpdateTransfer
