// vuvo-bench-panel-open: how long the status panel takes to appear after a click on the status
// icon. It builds the agent's user interface (UserInterface over an app model that never reaches a
// backend: signed out, its icon flashing) and waits for clicks on the icon from outside (xdotool,
// see run-tray-bench.sh). For each click it reports the time from the press reaching the program
// to the end of the panel's first paint after it, flushed to the X server: what the person waits
// for, less the X server's own delivery of the click.
//
//   vuvo-bench-panel-open [--opens N]   (default 20; exits after N openings)
//
// It prints "ready" once its icon is embedded in a tray, then one line per opening.

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/ui/UserInterface.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/VirtualClock.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class QuietSink final : public vuvo::LogSink {
public:
    void write(vuvo::LogLevel, const QString&, const QString&) override {}
};

// Times each opening: from a press on the icon's window to the first paint of the panel after
// it, once that paint has been flushed (the next turn of the event loop).
class OpeningTimer final : public QObject {
public:
    explicit OpeningTimer(int opens)
        : m_opens(opens) {}

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress &&
            object->objectName() == QLatin1String("QSystemTrayIconSys")) {
            m_pressed = Clock::now();
            m_waiting = true;
        } else if (event->type() == QEvent::Paint && m_waiting &&
                   object->objectName() == QLatin1String("statusPanel")) {
            m_waiting = false;
            QTimer::singleShot(0, this, [this] { finished(); });
        }
        return false;
    }

private:
    void finished() {
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - m_pressed).count();
        m_times.push_back(ms);
        std::printf("opening %zu: %.1f ms\n", m_times.size(), ms);
        std::fflush(stdout);
        if (static_cast<int>(m_times.size()) >= m_opens) {
            std::vector<double> sorted = m_times;
            std::sort(sorted.begin(), sorted.end());
            std::printf("openings %zu: median %.1f ms, slowest %.1f ms, first %.1f ms\n",
                        sorted.size(), sorted[sorted.size() / 2], sorted.back(), m_times.front());
            std::fflush(stdout);
            QCoreApplication::quit();
        }
    }

    int m_opens;
    Clock::time_point m_pressed;
    bool m_waiting = false;
    std::vector<double> m_times;
};

QCoro::Task<void> shutDown(vuvo::AppModel& model) {
    co_await model.shutdown();
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv) {
    int opens = 20;
    if (argc == 3 && std::strcmp(argv[1], "--opens") == 0) {
        opens = std::max(1, std::atoi(argv[2]));
    } else if (argc != 1) {
        std::fputs("usage: vuvo-bench-panel-open [--opens N]\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("vuvo-bench-panel-" + std::to_string(getpid()));
    std::filesystem::create_directories(work / "tmp");
    vuvo::InMemorySettingsStore settings;
    vuvo::InMemorySecretStore keychain;
    vuvo::VirtualClock clock;
    QuietSink log;
    QNetworkAccessManager network;
    vuvo::AppModel::Dependencies with;
    with.settings = &settings;
    with.keychain = &keychain;
    with.network = &network;
    with.clock = &clock;
    with.logSink = &log;
    with.apiBaseURL = QStringLiteral("https://127.0.0.1:9");
    with.webBaseURL = QStringLiteral("https://127.0.0.1:9");
    with.collection = vuvo::CollectorService::Options{work / "chat.db", work / "tmp"};
    with.addressBook = std::make_unique<vuvo::InMemoryAddressBook>();
    with.probeFullDiskAccess = [] { return true; };
    vuvo::AppModel model(std::move(with));

    OpeningTimer timer(opens);
    application.installEventFilter(&timer);
    int status = 0;
    {
        vuvo::UserInterface userInterface(model);
        // Ready once the tray has taken the icon (it then has a place on the screen).
        QTimer ready;
        ready.setInterval(50);
        QObject::connect(&ready, &QTimer::timeout, [&ready] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QLatin1String("QSystemTrayIconSys") &&
                    widget->isVisible()) {
                    std::puts("ready");
                    std::fflush(stdout);
                    ready.stop();
                }
            }
        });
        ready.start();
        status = QApplication::exec();
    }
    shutDown(model);
    QApplication::exec();
    std::filesystem::remove_all(work);
    return status;
}
