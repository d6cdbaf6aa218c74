#pragma once

#include "VuvoVuvad/app/AppModel.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <QNetworkAccessManager>
#include <memory>

namespace vuvo::testing {

// An app model for the views' tests that never reaches a backend: signed out (nothing in the
// keychain), so its loop only waits, on a virtual clock that moves when the test moves it.
struct OfflineModel {
    struct Setup {
        bool reduceMotion = false;
        bool fullDiskAccess = true;
    };

    OfflineModel();
    explicit OfflineModel(Setup setup);
    ~OfflineModel();

    // Moves the clock and lets what it woke run.
    void advance(Clock::Duration duration);
    static void processEvents();

    tern::testing::TemporaryDirectory directory;
    InMemorySettingsStore settings;
    InMemorySecretStore keychain;
    VirtualClock clock;
    MemoryLogSink log;
    QNetworkAccessManager network;
    Setup setup;
    int quits = 0;
    std::unique_ptr<AppModel> model;
};

} // namespace vuvo::testing
