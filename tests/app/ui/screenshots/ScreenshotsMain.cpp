// vuvo-screenshots: renders every scene of the interface, in a light and a dark palette, to PNG
// files, so that what a person sees can be looked at (and compared) without a desktop.
//
//   vuvo-screenshots OUTPUT-FOLDER [NAME-FILTER]

#include "tests/app/support/TestSandbox.h"
#include "tests/app/ui/screenshots/Scene.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

namespace {

using vuvo::screenshots::Scene;

QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1e, 0x1e, 0x20);
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor disabled(0x80, 0x80, 0x84);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x5a, 0xa9, 0xff));
    palette.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4e));
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x44));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x33));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    palette.setColor(QPalette::Shadow, Qt::black);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

std::vector<Scene> allScenes() {
    std::vector<Scene> scenes = vuvo::screenshots::panelScenes();
    std::vector<Scene> windows = vuvo::screenshots::windowScenes();
    scenes.insert(scenes.end(), std::make_move_iterator(windows.begin()),
                  std::make_move_iterator(windows.end()));
    return scenes;
}

// Lets the view settle (layouts, posted updates, a first refresh) before it is photographed.
void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
}

bool render(const Scene& scene, const QString& path) {
    std::unique_ptr<QWidget> widget = scene.build();
    widget->show();
    settle();
    widget->adjustSize();
    settle();
    return widget->grab().toImage().save(path, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The views read their model's stores from the user folders: keep them in a throwaway home.
    const vuvo::testing::TestSandbox sandbox;
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fputs("usage: vuvo-screenshots OUTPUT-FOLDER [NAME-FILTER]\n", stderr);
        return 2;
    }
    const QDir output(arguments.at(1));
    if (!QDir().mkpath(output.path())) {
        std::fputs("vuvo-screenshots: cannot create the output folder\n", stderr);
        return 1;
    }
    const QString filter = arguments.value(2);
    const QPalette light = QApplication::style()->standardPalette();
    int failures = 0;
    QTextStream out(stdout);
    for (const auto& [paletteName, palette] : {std::pair{QStringLiteral("light"), light},
                                               std::pair{QStringLiteral("dark"), darkPalette()}}) {
        QApplication::setPalette(palette);
        for (const Scene& scene : allScenes()) {
            if (!filter.isEmpty() && !scene.name.contains(filter)) {
                continue;
            }
            const QString path = output.filePath(scene.name + u'-' + paletteName + QStringLiteral(".png"));
            if (render(scene, path)) {
                out << path << Qt::endl;
            } else {
                ++failures;
                out << "could not write " << path << Qt::endl;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
