#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/tray/StatusIcon.h"
#include "VuvoVuvad/ui/tray/StatusIconArt.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/ui/tray/OfflineModel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using namespace std::chrono_literals;
using State = AppModel::StatusIcon;
using testing::OfflineModel;

const std::vector<State> allStates{State::brand, State::brandAlert, State::attention,
                                   State::scanning, State::paused};

// --- which image stands for each state ---------------------------------------------------------

struct ImageCase {
    State state;
    QStringList themeNames;
    QString resource;
};

class StatusIconImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(StatusIconImageTest, EachStateHasItsThemeNamesAndABundledDrawing) {
    const ImageCase& test = GetParam();
    const StatusIconArt::Image image = StatusIconArt::imageFor(test.state);
    EXPECT_EQ(image.themeNames, test.themeNames);
    EXPECT_EQ(image.resource, test.resource);
}

TEST_P(StatusIconImageTest, TheThemeIconIsUsedWhenTheThemeHasIt) {
    const ImageCase& test = GetParam();
    QStringList asked;
    const QString chosen = StatusIconArt::themeNameFor(test.state, [&asked](const QString& name) {
        asked << name;
        return true;
    });
    if (test.themeNames.isEmpty()) {
        // The mark is ours: the theme is never asked.
        EXPECT_TRUE(asked.isEmpty());
        EXPECT_TRUE(chosen.isEmpty());
    } else {
        EXPECT_EQ(asked, QStringList{test.themeNames.front()});
        EXPECT_EQ(chosen, test.themeNames.front());
    }
}

TEST(StatusIconArtTest, TheNextThemeNameIsTriedWhenTheFirstIsMissing) {
    const QString chosen = StatusIconArt::themeNameFor(State::scanning, [](const QString& name) {
        return name == QStringLiteral("emblem-synchronizing");
    });
    EXPECT_EQ(chosen, QStringLiteral("emblem-synchronizing"));
}

TEST_P(StatusIconImageTest, WithoutTheThemeIconTheBundledDrawingIsNeverBlank) {
    const ImageCase& test = GetParam();
    QStringList asked;
    const QIcon icon = StatusIconArt::icon(test.state, [&asked](const QString& name) {
        asked << name;
        return false;
    });
    EXPECT_EQ(asked, test.themeNames);
    for (const int size : StatusIconArt::legibleSizes) {
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size)) << size;
        int opaque = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                opaque += qAlpha(image.pixel(x, y)) > 200 ? 1 : 0;
            }
        }
        EXPECT_GT(opaque, size * size / 4) << "the drawing is almost empty at " << size << " px";
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, StatusIconImageTest,
    ::testing::Values(
        ImageCase{State::brand, {}, QStringLiteral(":/vuvovuvad/status/brand.svg")},
        ImageCase{State::brandAlert, {}, QStringLiteral(":/vuvovuvad/status/brand-alert.svg")},
        ImageCase{State::attention,
                  {QStringLiteral("dialog-warning")},
                  QStringLiteral(":/vuvovuvad/status/attention.svg")},
        ImageCase{State::scanning,
                  {QStringLiteral("view-refresh"), QStringLiteral("emblem-synchronizing")},
                  QStringLiteral(":/vuvovuvad/status/scanning.svg")},
        ImageCase{State::paused,
                  {QStringLiteral("media-playback-pause")},
                  QStringLiteral(":/vuvovuvad/status/paused.svg")}),
    [](const ::testing::TestParamInfo<ImageCase>& param) {
        return AppModel::toString(param.param.state).toStdString();
    });

// --- the drawings read on light and dark panels -------------------------------------------------

double luminance(QRgb colour) {
    return 0.2126 * qRed(colour) + 0.7152 * qGreen(colour) + 0.0722 * qBlue(colour);
}

// The drawing over a panel of that colour, at that size.
QImage onPanel(const QIcon& icon, int size, QColor panel) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(panel);
    QPainter painter(&image);
    icon.paint(&painter, QRect(0, 0, size, size));
    painter.end();
    return image;
}

// The share of pixels that stand out from the panel by at least a third of the luminance range.
double standingOut(const QImage& image, QColor panel) {
    const double background = luminance(panel.rgb());
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += std::abs(luminance(image.pixel(x, y)) - background) >= 85 ? 1 : 0;
        }
    }
    return static_cast<double>(count) / (image.width() * image.height());
}

TEST(StatusIconArtTest, EveryDrawingStandsOutOnLightAndDarkPanelsAtEverySize) {
    const std::vector<std::pair<const char*, QColor>> panels{{"light", QColor(0xf0, 0xf0, 0xf0)},
                                                             {"dark", QColor(0x20, 0x20, 0x20)}};
    // Kept in the build folder, to be looked at: every state at every size, light and dark.
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("status-icons"));
    QDir().mkpath(folder);
    for (const auto& [panelName, panel] : panels) {
        QImage sheet(16 + 5 * 40, 16 + 4 * 40, QImage::Format_RGB32);
        sheet.fill(panel);
        QPainter sheetPainter(&sheet);
        int row = 0;
        for (const int size : StatusIconArt::legibleSizes) {
            int column = 0;
            for (const State state : allStates) {
                const QIcon icon = StatusIconArt::icon(state, [](const QString&) { return false; });
                const QImage image = onPanel(icon, size, panel);
                const double share = standingOut(image, panel);
                EXPECT_GE(share, 0.15) << AppModel::toString(state).toStdString() << " at " << size
                                       << " px on a " << panelName << " panel";
                sheetPainter.drawImage(8 + column * 40, 8 + row * 40, image);
                ++column;
            }
            ++row;
        }
        sheetPainter.end();
        sheet.scaled(sheet.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation)
            .save(folder + QStringLiteral("/sheet-%1.png").arg(QLatin1String(panelName)));
    }
}

TEST(StatusIconArtTest, TheFiveStatesLookDifferent) {
    std::set<std::vector<QRgb>> seen;
    for (const State state : allStates) {
        const QImage image =
            onPanel(StatusIconArt::icon(state, [](const QString&) { return false; }), 22,
                    QColor(0x80, 0x80, 0x80));
        std::vector<QRgb> pixels;
        for (int y = 0; y < 22; ++y) {
            for (int x = 0; x < 22; ++x) {
                pixels.push_back(image.pixel(x, y));
            }
        }
        EXPECT_TRUE(seen.insert(pixels).second) << AppModel::toString(state).toStdString();
    }
}

// --- the icon follows the model ------------------------------------------------------------------

// Whether the tray icon shows the image StatusIconArt makes for the state.
bool showsImageOf(const StatusIcon& icon, State state) {
    return icon.icon().pixmap(22, 22).toImage() ==
           StatusIconArt::icon(state).pixmap(22, 22).toImage();
}

void expectShows(StatusIcon& icon, AppModel& model, State state) {
    EXPECT_EQ(model.statusIcon(), state);
    EXPECT_EQ(icon.shownState(), state) << AppModel::toString(icon.shownState()).toStdString();
    EXPECT_TRUE(showsImageOf(icon, state))
        << "the image is not the one of " << AppModel::toString(state).toStdString();
    EXPECT_EQ(icon.toolTip(), model.statusAccessibilityLabel());
}

TEST(StatusIconTest, SignedOutTheIconFlashesTheAttentionImageForItsBeat) {
    OfflineModel rig;
    StatusIcon icon(*rig.model);
    const QString name = Configuration::displayName();

    // The plain mark for 2.4 s, the attention image for 0.8 s, and again.
    expectShows(icon, *rig.model, State::brand);
    EXPECT_EQ(icon.toolTip(), name);
    rig.advance(2400ms);
    expectShows(icon, *rig.model, State::attention);
    EXPECT_EQ(icon.toolTip(), name + QStringLiteral(": Sign in to start collecting."));
    rig.advance(800ms);
    expectShows(icon, *rig.model, State::brand);
    rig.advance(2399ms);
    expectShows(icon, *rig.model, State::brand);
    rig.advance(1ms);
    expectShows(icon, *rig.model, State::attention);
}

TEST(StatusIconTest, WithReducedMotionTheAlertMarkStaysWithoutFlashing) {
    OfflineModel rig({.reduceMotion = true});
    StatusIcon icon(*rig.model);
    for (int beat = 0; beat < 6; ++beat) {
        expectShows(icon, *rig.model, State::brandAlert);
        EXPECT_EQ(icon.toolTip(),
                  Configuration::displayName() + QStringLiteral(": Sign in to start collecting."));
        rig.advance(800ms);
    }
}

TEST(StatusIconTest, ThePauseShowsThePausedImageAndResumingBringsTheFlashBack) {
    OfflineModel rig;
    StatusIcon icon(*rig.model);
    ASSERT_TRUE(rig.model->pause().succeeded());
    rig.processEvents();
    expectShows(icon, *rig.model, State::paused);
    EXPECT_EQ(icon.toolTip(), Configuration::displayName() + QStringLiteral(": collection paused"));
    rig.advance(10s);
    expectShows(icon, *rig.model, State::paused);

    ASSERT_TRUE(rig.model->resume().succeeded());
    rig.processEvents();
    expectShows(icon, *rig.model, State::brand);
    rig.advance(2400ms);
    expectShows(icon, *rig.model, State::attention);
}

TEST(StatusIconTest, TheMenuOpensThePanelThenSettingsThenQuits) {
    OfflineModel rig;
    StatusIcon icon(*rig.model);
    const QList<QAction*> actions = icon.menu().actions();
    QStringList texts;
    for (QAction* action : actions) {
        if (!action->isSeparator()) {
            texts << action->text();
        }
    }
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Open ") + Configuration::displayName(),
                                  QStringLiteral("Settings…"), QStringLiteral("Quit")}));
    EXPECT_EQ(icon.contextMenu(), &icon.menu());

    QSignalSpy panel(&icon, &StatusIcon::panelRequested);
    QSignalSpy settings(&icon, &StatusIcon::settingsRequested);
    icon.openAction().trigger();
    EXPECT_EQ(panel.count(), 1);
    Q_EMIT icon.activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(panel.count(), 2);
    Q_EMIT icon.activated(QSystemTrayIcon::Context);
    Q_EMIT icon.activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(panel.count(), 2);
    icon.settingsAction().trigger();
    EXPECT_EQ(settings.count(), 1);

    icon.quitAction().trigger();
    // The model shuts down first, then ends the process (here: counts).
    EXPECT_TRUE(QTest::qWaitFor([&rig] { return rig.quits > 0; }, 5000));
    EXPECT_EQ(rig.quits, 1);
}

} // namespace
} // namespace vuvo
