#include "VuvoVuvad/platform/KeychainStore.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/KeychainTesting.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>
#include <vector>

// The real Secret Service of the session bus that with-secret-service.sh provides.
namespace vuvo {
namespace {

using testing::await;

QString serviceForCurrentTest(const QString& suffix = {}) {
    return QStringLiteral("com.vuvovuvad.tests.") +
           QString::fromStdString(testing::accountForCurrentTest()) + suffix;
}

TEST(KeychainStoreTest, NamesTheSessionServiceAfterTheApplication) {
    EXPECT_EQ(KeychainStore::sessionService(QStringLiteral("com.example.agent")),
              QStringLiteral("com.example.agent.session"));
}

TEST(KeychainStoreTest, KeepsTextAcrossStores) {
    const QString service = serviceForCurrentTest();
    const QString value = QStringLiteral("{\"refreshToken\":\"fake-ünïcødé-✓\"}");
    await(KeychainStore(service).write(QStringLiteral("session"), value));

    KeychainStore fresh(service);
    EXPECT_EQ(await(fresh.read(QStringLiteral("session"))), value);
    EXPECT_EQ(await(fresh.read(QStringLiteral("missing"))), std::nullopt);

    await(fresh.write(QStringLiteral("session"), QStringLiteral("replaced")));
    EXPECT_EQ(await(KeychainStore(service).read(QStringLiteral("session"))),
              QStringLiteral("replaced"));
}

TEST(KeychainStoreTest, KeepsServicesAndKeysApart) {
    KeychainStore first(serviceForCurrentTest(QStringLiteral(".first")));
    KeychainStore second(serviceForCurrentTest(QStringLiteral(".second")));
    await(first.write(QStringLiteral("item"), QStringLiteral("first")));
    await(second.write(QStringLiteral("item"), QStringLiteral("second")));
    await(first.write(QStringLiteral("other"), QStringLiteral("other")));

    EXPECT_EQ(await(first.read(QStringLiteral("item"))), QStringLiteral("first"));
    EXPECT_EQ(await(second.read(QStringLiteral("item"))), QStringLiteral("second"));
    await(first.remove(QStringLiteral("item")));
    EXPECT_EQ(await(first.read(QStringLiteral("item"))), std::nullopt);
    EXPECT_EQ(await(second.read(QStringLiteral("item"))), QStringLiteral("second"));
    EXPECT_EQ(await(first.read(QStringLiteral("other"))), QStringLiteral("other"));
}

// What another program, or a damaged keyring, can leave under the agent's key: bytes that are not
// UTF-8. They are no item of the agent's, and the next write replaces them.
TEST(KeychainStoreTest, AnItemThatIsNotTextReadsAsNoneAndAWriteReplacesIt) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"bytes that never start a character", "\xff\xfe{}"},
        {"a character cut short", "{\"refreshToken\":\"\xe2\x82"},
        {"an encoded surrogate", "\xed\xa0\x80"},
        {"an overlong encoding", "\xc0\xaf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString service = serviceForCurrentTest();
        testing::writeRawKeychainItem(service, QStringLiteral("session"), c.bytes);
        ASSERT_EQ(testing::keychainItemCount(service, QStringLiteral("session")), 1);
        KeychainStore store(service);

        EXPECT_EQ(await(store.read(QStringLiteral("session"))), std::nullopt);

        await(store.write(QStringLiteral("session"), QStringLiteral("fake-text")));
        EXPECT_EQ(await(KeychainStore(service).read(QStringLiteral("session"))),
                  QStringLiteral("fake-text"));
        // Replaced, not joined by a second item.
        EXPECT_EQ(testing::keychainItemCount(service, QStringLiteral("session")), 1);
        await(store.remove(QStringLiteral("session")));
        EXPECT_EQ(testing::keychainItemCount(service, QStringLiteral("session")), 0);
    }
}

TEST(KeychainStoreTest, RemovingAMissingItemSucceeds) {
    KeychainStore store(serviceForCurrentTest());
    await(store.remove(QStringLiteral("never-written")));
    EXPECT_EQ(await(store.read(QStringLiteral("never-written"))), std::nullopt);
}

// Callers such as sign-out start deletions without waiting for them; whatever is started later
// must see their effect.
TEST(KeychainStoreTest, CarriesOutOperationsInTheOrderTheyStart) {
    KeychainStore store(serviceForCurrentTest());
    KeychainStore other(store.service());
    QCoro::Task<void> first = store.write(QStringLiteral("item"), QStringLiteral("first"));
    QCoro::Task<void> removal = store.remove(QStringLiteral("item"));
    QCoro::Task<std::optional<QString>> afterRemoval = store.read(QStringLiteral("item"));
    QCoro::Task<void> second = store.write(QStringLiteral("item"), QStringLiteral("second"));
    QCoro::Task<std::optional<QString>> afterSecond = other.read(QStringLiteral("item"));

    EXPECT_EQ(await(std::move(afterSecond)), QStringLiteral("second"));
    EXPECT_EQ(await(std::move(afterRemoval)), std::nullopt);
    await(std::move(first));
    await(std::move(removal));
    await(std::move(second));
}

} // namespace
} // namespace vuvo
