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

using namespace Qt::StringLiterals;
using testing::await;

QString serviceForCurrentTest(const QString& suffix = {}) {
    return u"com.vuvovuvad.tests."_s + QString::fromStdString(testing::accountForCurrentTest()) +
           suffix;
}

TEST(KeychainStoreTest, NamesTheSessionServiceAfterTheApplication) {
    EXPECT_EQ(KeychainStore::sessionService(u"com.example.agent"_s),
              u"com.example.agent.session"_s);
}

TEST(KeychainStoreTest, KeepsTextAcrossStores) {
    const QString service = serviceForCurrentTest();
    const QString value = u"{\"refreshToken\":\"fake-ünïcødé-✓\"}"_s;
    await(KeychainStore(service).write(u"session"_s, value));

    KeychainStore fresh(service);
    EXPECT_EQ(await(fresh.read(u"session"_s)), value);
    EXPECT_EQ(await(fresh.read(u"missing"_s)), std::nullopt);

    await(fresh.write(u"session"_s, u"replaced"_s));
    EXPECT_EQ(await(KeychainStore(service).read(u"session"_s)), u"replaced"_s);
}

TEST(KeychainStoreTest, KeepsServicesAndKeysApart) {
    KeychainStore first(serviceForCurrentTest(u".first"_s));
    KeychainStore second(serviceForCurrentTest(u".second"_s));
    await(first.write(u"item"_s, u"first"_s));
    await(second.write(u"item"_s, u"second"_s));
    await(first.write(u"other"_s, u"other"_s));

    EXPECT_EQ(await(first.read(u"item"_s)), u"first"_s);
    EXPECT_EQ(await(second.read(u"item"_s)), u"second"_s);
    await(first.remove(u"item"_s));
    EXPECT_EQ(await(first.read(u"item"_s)), std::nullopt);
    EXPECT_EQ(await(second.read(u"item"_s)), u"second"_s);
    EXPECT_EQ(await(first.read(u"other"_s)), u"other"_s);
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
        testing::writeRawKeychainItem(service, u"session"_s, c.bytes);
        ASSERT_EQ(testing::keychainItemCount(service, u"session"_s), 1);
        KeychainStore store(service);

        EXPECT_EQ(await(store.read(u"session"_s)), std::nullopt);

        await(store.write(u"session"_s, u"fake-text"_s));
        EXPECT_EQ(await(KeychainStore(service).read(u"session"_s)), u"fake-text"_s);
        // Replaced, not joined by a second item.
        EXPECT_EQ(testing::keychainItemCount(service, u"session"_s), 1);
        await(store.remove(u"session"_s));
        EXPECT_EQ(testing::keychainItemCount(service, u"session"_s), 0);
    }
}

TEST(KeychainStoreTest, RemovingAMissingItemSucceeds) {
    KeychainStore store(serviceForCurrentTest());
    await(store.remove(u"never-written"_s));
    EXPECT_EQ(await(store.read(u"never-written"_s)), std::nullopt);
}

// Callers such as sign-out start deletions without waiting for them; whatever is started later
// must see their effect.
TEST(KeychainStoreTest, CarriesOutOperationsInTheOrderTheyStart) {
    KeychainStore store(serviceForCurrentTest());
    KeychainStore other(store.service());
    QCoro::Task<void> first = store.write(u"item"_s, u"first"_s);
    QCoro::Task<void> removal = store.remove(u"item"_s);
    QCoro::Task<std::optional<QString>> afterRemoval = store.read(u"item"_s);
    QCoro::Task<void> second = store.write(u"item"_s, u"second"_s);
    QCoro::Task<std::optional<QString>> afterSecond = other.read(u"item"_s);

    EXPECT_EQ(await(std::move(afterSecond)), u"second"_s);
    EXPECT_EQ(await(std::move(afterRemoval)), std::nullopt);
    await(std::move(first));
    await(std::move(removal));
    await(std::move(second));
}

} // namespace
} // namespace vuvo
