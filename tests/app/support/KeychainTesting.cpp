#include "tests/app/support/KeychainTesting.h"

#include "tests/app/support/BackendTesting.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QVariant>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

// A secret as the Secret Service carries it: (oayays).
struct ServiceSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

Q_DECLARE_METATYPE(ServiceSecret)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const ServiceSecret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ServiceSecret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace

namespace vuvo::testing {

namespace {

const QString secretsService = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
// gnome-keyring's way of unlocking without a prompt.
const QString keyringInterface =
    QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface");
// What with-secret-service.sh unlocks the keyring with.
const QByteArray keyringPassword = "vuvo-test-keyring";

// Calls a Secret Service method; nothing, with a test failure, when the call failed.
std::optional<QDBusMessage> call(const QString& interface, const QString& method,
                                 const QList<QVariant>& arguments) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(secretsService, secretsPath, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        ADD_FAILURE() << method.toStdString() << " failed: " << reply.errorMessage().toStdString();
        return std::nullopt;
    }
    return reply;
}

std::optional<QDBusObjectPath> defaultCollection() {
    const std::optional<QDBusMessage> reply =
        call(serviceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    if (!reply || reply->arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply->arguments().at(0).value<QDBusObjectPath>();
}

QList<QDBusObjectPath> pathsOf(const QVariant& value) {
    return qdbus_cast<QList<QDBusObjectPath>>(value.value<QDBusArgument>());
}

QCoro::Task<void> runJob(QKeychain::Job* job) {
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

} // namespace

void writeRawKeychainItem(const QString& service, const QString& key, const QByteArray& bytes) {
    QKeychain::WritePasswordJob job(service);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setBinaryData(bytes);
    await(runJob(&job));
    EXPECT_EQ(job.error(), QKeychain::NoError) << job.errorString().toStdString();
}

int keychainItemCount(const QString& service, const QString& key) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    // QtKeychain's attributes: the account name as "user", the service as "server".
    QMap<QString, QString> attributes{{QStringLiteral("user"), key},
                                      {QStringLiteral("server"), service}};
    const std::optional<QDBusMessage> reply =
        call(serviceInterface, QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    if (!reply || reply->arguments().size() != 2) {
        return -1;
    }
    return static_cast<int>(pathsOf(reply->arguments().at(0)).size() +
                            pathsOf(reply->arguments().at(1)).size());
}

bool lockKeychain() {
    const std::optional<QDBusObjectPath> collection = defaultCollection();
    if (!collection) {
        return false;
    }
    const std::optional<QDBusMessage> reply =
        call(serviceInterface, QStringLiteral("Lock"),
             {QVariant::fromValue(QList<QDBusObjectPath>{*collection})});
    if (!reply || reply->arguments().isEmpty() || pathsOf(reply->arguments().at(0)).isEmpty()) {
        ADD_FAILURE() << "the keyring was not locked";
        return false;
    }
    return true;
}

bool unlockKeychain() {
    qDBusRegisterMetaType<ServiceSecret>();
    const std::optional<QDBusObjectPath> collection = defaultCollection();
    const std::optional<QDBusMessage> session =
        call(serviceInterface, QStringLiteral("OpenSession"),
             {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    if (!collection || !session || session->arguments().size() != 2) {
        return false;
    }
    const ServiceSecret master{session->arguments().at(1).value<QDBusObjectPath>(),
                               {},
                               keyringPassword,
                               QStringLiteral("text/plain")};
    return call(keyringInterface, QStringLiteral("UnlockWithMasterPassword"),
                {QVariant::fromValue(*collection), QVariant::fromValue(master)})
        .has_value();
}

} // namespace vuvo::testing
