#include "VuvoVuvad/platform/KeychainStore.h"

#include <QCoro/QCoroSignal>
#include <QStringDecoder>
#include <memory>
#include <qt6keychain/keychain.h>
#include <utility>

namespace vuvo {

namespace {

// Jobs are deleted from the event loop once their coroutine is done with them: deleting one
// inside its own finished() emission is not safe.
struct DeleteLater {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename Job>
std::unique_ptr<Job, DeleteLater> makeJob(const QString& service, const QString& key) {
    std::unique_ptr<Job, DeleteLater> job(new Job(service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<void> run(QKeychain::Job* job) {
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

// The clause for a job that failed without a text of its own.
QString reasonFor(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return QStringLiteral("no error");
    case QKeychain::EntryNotFound:
        return QStringLiteral("the item does not exist");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("the item could not be deleted");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("the user denied access");
    case QKeychain::AccessDenied:
        return QStringLiteral("access was denied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no keychain service is available");
    case QKeychain::NotImplemented:
        return QStringLiteral("the keychain does not support this");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("the keychain reported an error");
}

// "The keychain item could not be read: <why>." The job's own text is the keychain service's
// explanation (a D-Bus error, a locked collection); it never carries the secret.
SecretStoreError failure(const char* operation, const QKeychain::Job& job) {
    QString reason = job.errorString().trimmed();
    if (reason.isEmpty()) {
        reason = reasonFor(job.error());
    }
    while (reason.endsWith(u'.')) {
        reason.chop(1);
    }
    return SecretStoreError("The keychain item could not be " + std::string(operation) + ": " +
                            reason.toStdString() + ".");
}

} // namespace

KeychainStore::KeychainStore(QString service)
    : m_service(std::move(service)) {}

QString KeychainStore::sessionService(const QString& applicationIdentifier) {
    return applicationIdentifier + QStringLiteral(".session");
}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key) {
    const auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw failure("read", *job);
    }
    // Bytes that are not UTF-8 are no text of ours: the keychain works, and the next write
    // replaces them.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(job->binaryData());
    if (decoder.hasError()) {
        co_return std::nullopt;
    }
    co_return text;
}

QCoro::Task<void> KeychainStore::write(QString key, QString value) {
    // QtKeychain keeps text and binary data in separate Secret Service items under one key, and
    // storing text replaces only a text item. Deleting first removes every item under the key, so
    // that what a read finds afterwards is this value and nothing else. Both jobs are queued
    // before either is awaited, so that operations started after this one still run after it.
    const auto removal = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    const auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    QCoro::Task<void> removing = run(removal.get());
    QCoro::Task<void> writing = run(job.get());
    co_await removing;
    co_await writing;
    // A failed deletion matters only when the write failed too: QtKeychain reads a text item
    // before any other.
    if (job->error() != QKeychain::NoError) {
        throw failure("written", *job);
    }
}

QCoro::Task<void> KeychainStore::remove(QString key) {
    const auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throw failure("deleted", *job);
    }
}

} // namespace vuvo
