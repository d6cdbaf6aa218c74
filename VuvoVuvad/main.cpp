// vuvovuvad: the agent. Started without arguments it runs in the background (one copy per user)
// and collects on its own; started with a command it hands the command to the running copy,
// prints the answer and exits.

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/backend/FirebaseIdentity.h"
#include "VuvoVuvad/backend/TLSTrust.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/control/ControlCommands.h"
#include "VuvoVuvad/control/ControlServer.h"
#include "VuvoVuvad/control/ResetCommand.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/platform/Browser.h"
#include "VuvoVuvad/platform/KeychainStore.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/Notifier.h"
#include "VuvoVuvad/platform/Platform.h"
#include "VuvoVuvad/platform/ProcessUtilities.h"
#include "VuvoVuvad/platform/ReduceMotion.h"
#include "VuvoVuvad/platform/SettingsError.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/platform/WakeMonitor.h"
#include "VuvoVuvad/runtime/BootTimeClock.h"
#include "VuvoVuvad/runtime/TerminalText.h"
#include "VuvoVuvad/ui/UserInterface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

using namespace vuvo;

// Nothing printed may steer the terminal, whatever text from outside it carries (an error
// naming a folder from the environment).
void print(FILE* stream, const QString& text) {
    const QString shown = TerminalText::escapeControls(text, TerminalText::LineBreaks::keep);
    std::fputs(shown.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// SIGTERM and SIGINT end the agent through its event loop, so that the scan loop stops before
// the services go away. The handler only writes a byte; the loop does the rest.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void quitOnTerminationSignals(AppModel& model) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &model);
    QObject::connect(notifier, &QSocketNotifier::activated, &model,
                     [notifier, model = QPointer<AppModel>(&model)] {
                         char byte = 0;
                         while (::read(signalPipe[0], &byte, 1) > 0) {
                         }
                         notifier->setEnabled(false);
                         // The model shuts down first, then the event loop ends.
                         if (model) {
                             model->quit();
                         } else {
                             QCoreApplication::quit();
                         }
                     });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

int runAgent(const QStringList& arguments) {
    const QString identifier = Configuration::applicationIdentifier();
    std::unique_ptr<LogStore> logStore;
    try {
        logStore = std::make_unique<LogStore>(LogStore::defaultDirectory(), identifier);
    } catch (const std::exception& error) {
        print(stderr, QStringLiteral("vuvovuvad: ") +
                          TerminalText::escapeControls(QString::fromLocal8Bit(error.what()),
                                                       TerminalText::LineBreaks::escape));
        return 1;
    }

    SingleInstance instance(*logStore);
    switch (instance.terminateIfAlreadyRunning(arguments)) {
    case SingleInstance::Decision::exit:
        return 0;
    case SingleInstance::Decision::refuse:
        return 1;
    case SingleInstance::Decision::run:
        break;
    }
    if (SingleInstance::callbackURL(arguments)) {
        print(stderr, QStringLiteral("No sign-in is waiting for this callback."));
        return 1;
    }

    const Logger lifecycle(*logStore, QStringLiteral("lifecycle"));
    lifecycle.info(QStringLiteral("starting version %1 (build %2), pid %3")
                       .arg(Configuration::infoValue(QString(Configuration::Keys::shortVersion),
                                                     QStringLiteral("0.0.0")),
                            Configuration::infoValue(QString(Configuration::Keys::buildVersion),
                                                     QStringLiteral("0")))
                       .arg(QCoreApplication::applicationPid()));
    TLSTrust::installTrustedCertificates(&lifecycle);

    const std::unique_ptr<SettingsStore> settings = SettingsStore::openStandard(identifier);
    KeychainStore keychain(KeychainStore::sessionService(identifier));
    BootTimeClock clock;
    QNetworkAccessManager network;
    const std::unique_ptr<WakeMonitor> wake = Platform::makeWakeMonitor();
    const std::unique_ptr<ReduceMotion> reduceMotion = Platform::makeReduceMotion();
    const std::unique_ptr<LoginItem> loginItem = Platform::makeLoginItem();
    const std::unique_ptr<Notifier> desktopNotifier = Platform::makeNotifier(*logStore);
    // Created before the model so that sign-in pages can be shown on the waiting command line.
    QPointer<ControlServer> control;

    AppModel::Dependencies dependencies;
    dependencies.settings = settings.get();
    dependencies.keychain = &keychain;
    dependencies.network = &network;
    dependencies.clock = &clock;
    dependencies.logSink = logStore.get();
    dependencies.logStore = logStore.get();
    dependencies.auth.identityEndpoints =
        FirebaseIdentity::Endpoints::fromEnvironment(Logger(*logStore, QStringLiteral("auth")));
    dependencies.auth.openBrowser = [&control](const QUrl& url) {
        // Sign-ins start from a command line, which shows the page as well, for machines
        // without a browser: the sign-in goes on even when no browser could be started. The
        // browser gets the address privately: its challenge and state are for this user alone.
        if (control) {
            control->signInURLOpened(url);
        }
        Browser::openPrivately(url);
        return true;
    };
    dependencies.auth.openAccountPage = [](const QUrl& url) { return Browser::open(url); };
    dependencies.reduceMotion = [motion = reduceMotion.get()] { return motion->isOn(); };
    dependencies.loginItem = loginItem.get();
    dependencies.wakeMonitor = wake.get();
    dependencies.notifier = desktopNotifier.get();
    dependencies.updater.clock = &clock;
    // For trying a feed out: the first scheduled check that many seconds after start, with no
    // random part added to it or to the later ones.
    bool delayGiven = false;
    const int firstCheck =
        qEnvironmentVariableIntValue("VUVO_UPDATE_CHECK_DELAY_SECONDS", &delayGiven);
    if (delayGiven && firstCheck >= 0) {
        dependencies.updater.firstCheckDelay = std::chrono::seconds(firstCheck);
        dependencies.updater.randomDelay = [] { return Clock::Duration(0); };
    }

    AppModel model(std::move(dependencies));
    ControlServer server(model, instance);
    control = &server;
    QObject::connect(&instance, &SingleInstance::callbackReceived, &model,
                     [&model](const QUrl& url) { model.auth().deliverCallback(url); });
    QObject::connect(reduceMotion.get(), &ReduceMotion::changed, &model,
                     [&model] { model.reduceMotionChanged(); });
    quitOnTerminationSignals(model);

    // On a desktop the running copy shows its status icon; without a display it stays headless
    // and the command line is the only way to it.
    std::unique_ptr<UserInterface> userInterface;
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        userInterface = std::make_unique<UserInterface>(model);
        QObject::connect(&instance, &SingleInstance::activationRequested, userInterface.get(),
                         &UserInterface::bringForward);
    }

    const int status = QCoreApplication::exec();
    // Work still on the thread pool (a log read the activity window started, say) reads the
    // stores below: the windows go first, then that work ends, then the stores.
    userInterface.reset();
    QThreadPool::globalInstance()->waitForDone();
    // The settings go to the disk behind the main thread; the last of them must not be lost.
    try {
        settings->flush();
    } catch (const SettingsError& error) {
        lifecycle.error(QString::fromStdString(error.description()));
    }
    lifecycle.info(QStringLiteral("stopped"));
    return status;
}

} // namespace

namespace {

// Only the running copy shows anything, and only where there is a display to show it on: a
// command, a hand-off to the running copy or a session without a display starts no GUI.
bool showsUserInterface(int argc) {
    if (argc > 1) {
        return false;
    }
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv) {
    if (showsUserInterface(argc)) {
        auto application = std::make_unique<QApplication>(argc, argv);
        // The agent lives in its status icon: closing its last window does not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        return application;
    }
    return std::make_unique<QCoreApplication>(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    makeNonDumpable();
    const std::unique_ptr<QCoreApplication> application = makeApplication(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();

    if (arguments.value(1) == QStringLiteral("--version")) {
        print(stdout, QStringLiteral("vuvovuvad ") +
                          Configuration::infoValue(QString(Configuration::Keys::shortVersion),
                                                   QStringLiteral("0.0.0")) +
                          QStringLiteral(" (build ") +
                          Configuration::infoValue(QString(Configuration::Keys::buildVersion),
                                                   QStringLiteral("0")) +
                          u')');
        return 0;
    }
    // A reset never reaches the running copy as a command: it stops that copy and works alone.
    if (ResetCommand::isResetCommand(arguments)) {
        return ResetCommand::run(arguments);
    }
    if (ControlCommands::isControlCommand(arguments)) {
        return ControlCommands::run(arguments);
    }
    if (arguments.size() > 1 && !SingleInstance::callbackURL(arguments)) {
        print(stderr, ControlCommands::usage());
        return 2;
    }
    return runAgent(arguments);
}
