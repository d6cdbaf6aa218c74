// The update window over a real updater service: what it says and which buttons it offers.
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/ui/update/UpdateWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QPushButton>

namespace vuvo {
namespace {

template <typename Condition>
bool processEventsUntil(Condition done) {
    const auto deadline = QDateTime::currentDateTimeUtc().addSecs(5);
    while (!done() && QDateTime::currentDateTimeUtc() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

QStringList visibleButtons(const QWidget& window) {
    QStringList texts;
    for (const QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->isVisibleTo(&window)) {
            texts << button->text();
        }
    }
    texts.sort();
    return texts;
}

TEST(UpdateWindowTest, SaysWhyACheckFailedAndOffersOnlyClose) {
    const Configuration::InfoDictionaryOverride dictionary({
        {QString(Configuration::Keys::updateSigningPublicKey),
         QStringLiteral("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")},
        {QString(Configuration::Keys::updateFeedURL),
         QStringLiteral("https://updates.test.example/feed.json")},
    });
    UpdaterService service;
    UpdateWindow window(service);
    service.checkForUpdates();
    ASSERT_TRUE(processEventsUntil(
        [&] { return service.controller()->phase() == UpdateController::Phase::failed; }));
    EXPECT_EQ(window.headlineText(), QStringLiteral("Could not check for updates."));
    EXPECT_EQ(window.detailText(),
              QStringLiteral("This copy has no network access to check for updates with."));
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Close")});
}

TEST(UpdateWindowTest, SaysThatThisBuildDoesNotUpdateItselfWithoutAController) {
    const Configuration::InfoDictionaryOverride dictionary({});
    UpdaterService service;
    const UpdateWindow window(service);
    EXPECT_EQ(window.headlineText(), QStringLiteral("Could not check for updates."));
    EXPECT_EQ(window.detailText(), QStringLiteral("This build does not update itself."));
}

} // namespace
} // namespace vuvo
