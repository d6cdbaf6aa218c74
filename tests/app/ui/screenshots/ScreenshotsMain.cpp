// vuvo-screenshots: renders every scene of the interface, in a light and a dark palette, to PNG
// files, so that what a person sees can be looked at (and compared) without a desktop.
//
//   vuvo-screenshots OUTPUT-FOLDER [NAME-FILTER]

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/panel/ClampedLabel.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/TestSandbox.h"
#include "tests/app/ui/screenshots/Scene.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QTextStream>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <ctime>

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

// What differs from one run or build to the next, shown the same in every picture, so that the
// committed set changes only when a view does. The folders the scenes write their files in are
// temporary ones, named at random: a picture shows them as they would be in a person's home
// folder. `sandbox` is the folder of the sandbox's home and XDG folders.
class SteadyTexts {
public:
    explicit SteadyTexts(const QString& sandbox)
        : m_temporary(QRegularExpression::escape(QDir::tempPath()) +
                      QStringLiteral("/tern-test-[A-Za-z0-9]{6}")) {
        const QString home = QStringLiteral("/home/you");
        const QString root = QRegularExpression::escape(sandbox);
        // Qt's test mode puts the data folder under the home folder; a person has it in .local.
        for (const auto& [folder, shown] :
             {std::pair{QStringLiteral("/home/\\.qttest/share"),
                        home + QStringLiteral("/.local/share")},
              std::pair{QStringLiteral("/home"), home},
              std::pair{QStringLiteral("/config"), home + QStringLiteral("/.config")},
              std::pair{QStringLiteral("/state"), home + QStringLiteral("/.local/state")},
              std::pair{QStringLiteral("/data"), home + QStringLiteral("/.local/share")},
              std::pair{QStringLiteral("/cache"), home + QStringLiteral("/.cache")}}) {
            m_replacements.push_back({QRegularExpression(root + folder), shown});
        }
        // The commit the build was made from.
        const QString revision = vuvo::Configuration::sourceRevision();
        if (!revision.isEmpty() && revision != QStringLiteral("unknown")) {
            m_replacements.push_back({QRegularExpression(QRegularExpression::escape(revision)),
                                      QStringLiteral("3f2c9a71e0b4")});
        }
        // This run's log file is named after the time it was made and the process.
        m_replacements.push_back(
            {QRegularExpression(QStringLiteral("/log/\\d{8}T\\d{6}\\.\\d{3}Z-\\d+\\.jsonl")),
             QStringLiteral("/log/20261219T094100.000Z-4242.jsonl")});
        // A scene's message source, made in a temporary folder of its own.
        m_replacements.push_back(
            {QRegularExpression(m_temporary.pattern() + QStringLiteral("/source")), home});
    }

    QString shown(QString text) const {
        for (const auto& [pattern, replacement] : m_replacements) {
            text.replace(pattern, replacement);
        }
        return text;
    }

    // Shows the view's texts as above. Returns false when a temporary path is left that none of
    // the replacements covers.
    bool apply(QWidget& view) const {
        bool clean = true;
        const auto fix = [&](const QString& text, const auto& set) {
            const QString replaced = shown(text);
            if (replaced != text) {
                set(replaced);
            }
            if (replaced.contains(m_temporary)) {
                clean = false;
            }
        };
        QList<QWidget*> widgets = view.findChildren<QWidget*>();
        widgets.prepend(&view);
        for (QWidget* widget : widgets) {
            if (auto* clamped = qobject_cast<vuvo::ClampedLabel*>(widget)) {
                fix(clamped->fullText(),
                    [clamped](const QString& text) { clamped->setFullText(text); });
            } else if (auto* label = qobject_cast<QLabel*>(widget)) {
                fix(label->text(), [label](const QString& text) { label->setText(text); });
            } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                fix(button->text(), [button](const QString& text) { button->setText(text); });
            } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
                for (int item = 0; item < combo->count(); ++item) {
                    fix(combo->itemText(item),
                        [combo, item](const QString& text) { combo->setItemText(item, text); });
                }
            }
            fix(widget->toolTip(), [widget](const QString& text) { widget->setToolTip(text); });
            fix(widget->accessibleName(),
                [widget](const QString& text) { widget->setAccessibleName(text); });
        }
        return clean;
    }

private:
    QRegularExpression m_temporary;
    std::vector<std::pair<QRegularExpression, QString>> m_replacements;
};

// Lets the view settle (layouts, posted updates, a first refresh) before it is photographed.
void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
}

bool render(const Scene& scene, const SteadyTexts& texts, const QString& path) {
    std::unique_ptr<QWidget> widget = scene.build();
    widget->show();
    settle();
    // Twice: a view that refreshed meanwhile showed its texts afresh.
    for (int round = 0; round < 2; ++round) {
        if (!texts.apply(*widget)) {
            std::fprintf(stderr, "vuvo-screenshots: a temporary path is left in %s\n",
                         qPrintable(scene.name));
            return false;
        }
        widget->adjustSize();
        settle();
    }
    const bool saved = widget->grab().toImage().save(path, "PNG");
    // A view stops its work in the background (the activity window's reading of the log) as it
    // closes; that work ends through the event loop and a read on the thread pool, which must be
    // over while the scene's store and clock still live.
    widget->close();
    QThreadPool::globalInstance()->waitForDone();
    settle();
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Dates and numbers read the same on every machine and every run: UTC, and English as in the
    // United States (QLocale's default, set below; the C library's locale is one every machine
    // has).
    qputenv("TZ", "UTC");
    ::tzset();
    qputenv("LC_ALL", "C.UTF-8");
    // The views read their model's stores from the user folders: keep them in a throwaway home.
    const vuvo::testing::TestSandbox sandbox({.runtime = true});
    QApplication application(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The scenes that sign in and scan do it against the reference backend, in this process.
    vuvo::devserver::DevServer backend({});
    if (!vuvo::testing::startTrusted(backend)) {
        return 1;
    }
    vuvo::testing::setServer(&backend);
    const SteadyTexts texts(QFileInfo(QDir::homePath()).absolutePath());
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
            const QString path =
                output.filePath(scene.name + u'-' + paletteName + QStringLiteral(".png"));
            if (render(scene, texts, path)) {
                out << path << Qt::endl;
            } else {
                ++failures;
                out << "could not write " << path << Qt::endl;
            }
        }
    }
    vuvo::testing::setServer(nullptr);
    return failures == 0 ? 0 : 1;
}
