#pragma once

#include "VuvoVuvad/update/MinisignPublicKey.h"
#include "VuvoVuvad/update/UpdateFeed.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <stop_token>

class QNetworkAccessManager;

namespace vuvo {

// The two transfers of an update, both over HTTPS only, redirects followed only within the
// address's own origin (so never to plain HTTP), each bounded in time and size.
namespace UpdateTransfer {

struct Limits {
    // The whole exchange, however slowly the server answers.
    std::chrono::milliseconds feed{std::chrono::seconds(60)};
    std::chrono::milliseconds package{std::chrono::minutes(30)};
};

// Fetches the feed and its detached signature (the feed's address + ".minisig"), checks the
// signature with `key` and only then reads the feed. Throws FeedError (the sentence says which
// step failed) or tern::CancellationError when `stop` fires.
QCoro::Task<UpdateFeed> fetchFeed(QNetworkAccessManager* network, QUrl feedURL,
                                  MinisignPublicKey key, Limits limits, std::stop_token stop);

// Receives (bytes so far, bytes in all).
using Progress = std::function<void(qint64 received, qint64 total)>;

// Downloads the package into `folder` (which must be this user's alone), and checks its size,
// SHA-256 digest and signature before anything else may use it; the file is deleted when one
// does not match. Returns the verified file's path. Throws PackageError, or
// tern::CancellationError when `stop` fires; nothing is left in the folder either way.
QCoro::Task<QString> downloadPackage(QNetworkAccessManager* network, UpdateFeed::Package package,
                                     MinisignPublicKey key, QString folder, QString fileName,
                                     Progress progress, Limits limits, std::stop_token stop);

// Checks `bytes` against what the feed announced; throws PackageError naming what differs.
void verifyPackage(const QByteArray& bytes, const UpdateFeed::Package& package,
                   const MinisignPublicKey& key);

} // namespace UpdateTransfer

} // namespace vuvo
