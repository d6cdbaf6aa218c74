#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/ui/update/UpdateWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "tests/app/ui/screenshots/Scene.h"

// The update window in each of its states.
namespace vuvo::screenshots {
namespace {

UpdateFeed::Release release() {
    UpdateFeed::Release release{*SoftwareVersion::parse(QStringLiteral("1.4.0"), 42),
                                QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC),
                                QStringLiteral("## Added\n"
                                               "- The history walk shows how long it has left.\n"
                                               "- Updates arrive on their own, signed.\n\n"
                                               "## Fixed\n"
                                               "- A backup still being written is read once it "
                                               "has finished, not before.\n"),
                                std::nullopt,
                                {}};
    return release;
}

UpdateFeed::Package package() {
    UpdateFeed::Package package;
    package.size = 18'734'112;
    return package;
}

Scene scene(const char* name, UpdateController::Snapshot state) {
    return Scene{QString::fromLatin1(name), [state] {
                     // A service without a controller; the state is shown as given.
                     const Configuration::InfoDictionaryOverride dictionary({});
                     auto* service = new UpdaterService;
                     auto window = std::make_unique<UpdateWindow>(*service);
                     service->setParent(window.get());
                     window->present(state);
                     window->resize(520, 380);
                     return std::unique_ptr<QWidget>(std::move(window));
                 }};
}

} // namespace

std::vector<Scene> updateScenes() {
    using Phase = UpdateController::Phase;
    const QString current = QStringLiteral("1.3.2");
    return {
        scene("update-available", {Phase::available, release(), package(), {}, 0, 0, current}),
        scene("update-downloading",
              {Phase::downloading, release(), package(), {}, 7'340'032, 18'734'112, current}),
        scene("update-up-to-date", {Phase::upToDate, {}, {}, {}, 0, 0, current}),
        scene("update-check-failed", {Phase::failed,
                                      {},
                                      {},
                                      QStringLiteral("The signature of the update feed was made "
                                                     "with another key than this build's."),
                                      0,
                                      0,
                                      current}),
        scene("update-not-installed",
              {Phase::failed, release(), package(),
               QStringLiteral("The downloaded update does not have the SHA-256 digest the update "
                              "feed announced, so it was deleted and nothing was installed."),
               0, 0, current}),
    };
}

} // namespace vuvo::screenshots
