// Writes settings until it is killed, for the test that kills a process right after a durable
// write. Argument: the settings file. Each round stores the round's number under "z.first" and
// then under "a.second", awaits durability and prints "durable <round>" on standard output.

#include "VuvoVuvad/platform/SettingsStore.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <cstdio>
#include <exception>

namespace {

QCoro::Task<void> writeUntilKilled(vuvo::SettingsStore* store) {
    for (std::int64_t round = 1;; ++round) {
        // Written in this order, and "a.second" sorts first: a file that ever held the second
        // without the first would show the order broken.
        store->setInteger("z.first", round);
        store->setInteger("a.second", round);
        try {
            co_await store->durable();
        } catch (const std::exception& error) {
            std::printf("failed %s\n", error.what());
            std::fflush(stdout);
            QCoreApplication::exit(1);
            co_return;
        }
        std::printf("durable %lld\n", static_cast<long long>(round));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: SettingsCrashHelper FILE\n");
        return 2;
    }
    vuvo::SettingsStore store(QString::fromLocal8Bit(argv[1]));
    // Runs up to its first wait for the disk here, and on in the event loop.
    QCoro::Task<void> writing = writeUntilKilled(&store);
    return QCoreApplication::exec();
}
