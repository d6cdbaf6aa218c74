#include "tests/app/ui/tray/OfflineModel.h"

#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/TaskOutcome.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <filesystem>

namespace vuvo::testing {

OfflineModel::OfflineModel()
    : OfflineModel(Setup{}) {}

OfflineModel::OfflineModel(Setup modelSetup)
    : setup(modelSetup) {
    std::filesystem::create_directories(directory / "tmp");
    AppModel::Dependencies with;
    with.settings = &settings;
    with.keychain = &keychain;
    with.network = &network;
    with.clock = &clock;
    with.logSink = &log;
    // Nothing listens there; a signed-out model never asks anyway.
    with.apiBaseURL = QStringLiteral("https://127.0.0.1:9");
    with.webBaseURL = QStringLiteral("https://127.0.0.1:9");
    with.collection = CollectorService::Options{directory / "chat.db", directory / "tmp"};
    with.addressBook = std::make_unique<InMemoryAddressBook>();
    with.probeFullDiskAccess = [this] { return setup.fullDiskAccess; };
    with.reduceMotion = [this] { return setup.reduceMotion; };
    with.isDebuggerAttached = [] { return false; };
    with.openURL = [](const QUrl&) { return true; };
    with.relaunch = [] {};
    with.quit = [this] { ++quits; };
    model = std::make_unique<AppModel>(std::move(with));
    // The stored session is read (there is none) and the first changes are delivered.
    processEvents();
}

OfflineModel::~OfflineModel() {
    if (model) {
        awaitOutcome(model->shutdown());
        model.reset();
    }
}

void OfflineModel::advance(Clock::Duration duration) {
    clock.advance(duration);
    processEvents();
}

void OfflineModel::processEvents() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace vuvo::testing
