// vuvovuvad: the agent. Until the status-icon application exists it is a small command-line front
// end over the services, enough to sign in by hand against a backend and look at the session.

#include "VuvoVuvad/app/Configuration.h"
#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/backend/FirebaseIdentity.h"
#include "VuvoVuvad/backend/TLSTrust.h"
#include "VuvoVuvad/platform/KeychainStore.h"
#include "VuvoVuvad/platform/Log.h"
#include "VuvoVuvad/platform/LogStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/runtime/BootTimeClock.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

using namespace Qt::StringLiterals;
using namespace vuvo;

constexpr const char* usage = R"(Usage: vuvovuvad COMMAND

Commands:
  sign-in                 open the web site's sign-in page in the browser and wait for it
  status [--show-account] tell whether this computer is signed in (with the account's uid and
                          email when asked)
  sign-out                sign out and delete the stored session
  --version               print the version
  --help                  show this text

The browser hands the sign-in back by starting "vuvovuvad vuvovuvad://callback?..."; that second
copy passes the address to the waiting one and exits. Log entries go to
$XDG_STATE_HOME/vuvovuvad/log/ (and to the terminal).
)";

enum class Command { signIn, status, signOut };

struct Arguments {
    Command command = Command::status;
    bool showAccount = false;
};

void print(FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// Nothing when the arguments are not a command, a callback URL aside (the single-instance guard
// handles that one).
std::optional<Arguments> parse(const QStringList& arguments) {
    const QStringList words = arguments.mid(1);
    Arguments parsed;
    if (words.value(0) == u"sign-in"_s && words.size() == 1) {
        parsed.command = Command::signIn;
    } else if (words.value(0) == u"sign-out"_s && words.size() == 1) {
        parsed.command = Command::signOut;
    } else if (words.value(0) == u"status"_s &&
               (words.size() == 1 || (words.size() == 2 && words[1] == u"--show-account"_s))) {
        parsed.command = Command::status;
        parsed.showAccount = words.size() == 2;
    } else {
        return std::nullopt;
    }
    return parsed;
}

// Shows a page in the default browser, and on the terminal for a machine without one.
bool openPage(const QUrl& url, const QString& what) {
    print(stderr, what + u' ' + url.toString(QUrl::FullyEncoded));
    DeviceAuth::openInDefaultBrowser(url);
    return true;
}

QCoro::Task<int> run(Arguments arguments, AuthService* auth) {
    co_await auth->waitForStoredSession();
    switch (arguments.command) {
    case Command::signIn: {
        if (auth->isSignedIn()) {
            print(stdout, u"Already signed in."_s);
            co_return 0;
        }
        co_await auth->signIn();
        if (auth->isSignedIn()) {
            print(stdout, u"Signed in."_s);
            co_return 0;
        }
        print(stderr, auth->lastError().value_or(u"The sign-in failed."_s));
        co_return 1;
    }
    case Command::status:
        print(stdout, auth->isSignedIn() ? u"Signed in."_s : u"Not signed in."_s);
        if (arguments.showAccount && auth->isSignedIn()) {
            print(stdout, u"uid: "_s + auth->accountUid().value_or(u"(unknown)"_s));
            print(stdout, u"email: "_s + auth->accountEmail().value_or(u"(unknown)"_s));
        }
        co_return 0;
    case Command::signOut:
        co_await auth->signOut();
        print(stdout, u"Signed out."_s);
        co_return 0;
    }
    co_return 1;
}

QCoro::Task<void> runAndQuit(Arguments arguments, AuthService* auth) {
    int status = 1;
    try {
        status = co_await run(arguments, auth);
    } catch (const std::exception& error) {
        print(stderr, QString::fromUtf8(error.what()));
    }
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString version =
        Configuration::infoValue(QString(Configuration::Keys::shortVersion), u"0.0.0"_s);

    if (arguments.value(1) == u"--version"_s) {
        print(stdout,
              u"vuvovuvad "_s + version + u" (build "_s +
                  Configuration::infoValue(QString(Configuration::Keys::buildVersion), u"0"_s) +
                  u')');
        return 0;
    }
    if (arguments.value(1) == u"--help"_s || arguments.value(1) == u"-h"_s) {
        std::fputs(usage, stdout);
        return 0;
    }
    const std::optional<QUrl> callback = SingleInstance::callbackURL(arguments);
    const std::optional<Arguments> parsed = parse(arguments);
    if (!parsed && !callback) {
        std::fputs(usage, stderr);
        return 2;
    }

    const QString identifier = Configuration::applicationIdentifier();
    std::unique_ptr<LogStore> logStore;
    try {
        logStore = std::make_unique<LogStore>(LogStore::defaultDirectory(), identifier);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vuvovuvad: %s\n", error.what());
        return 1;
    }

    SingleInstance instance(*logStore);
    if (instance.terminateIfAlreadyRunning(arguments) == SingleInstance::Decision::exit) {
        return 0;
    }
    if (callback) {
        print(stderr, u"No sign-in is waiting for this callback."_s);
        return 1;
    }

    const Logger lifecycle(*logStore, u"lifecycle"_s);
    TLSTrust::installTrustedCertificates(&lifecycle);
    const std::unique_ptr<SettingsStore> settings = SettingsStore::openStandard(identifier);
    KeychainStore keychain(KeychainStore::sessionService(identifier));
    BootTimeClock clock;
    QNetworkAccessManager network;

    AuthService::Options options;
    options.identityEndpoints =
        FirebaseIdentity::Endpoints::fromEnvironment(Logger(*logStore, u"auth"_s));
    options.openBrowser = [](const QUrl& url) { return openPage(url, u"Sign in on this page:"_s); };
    options.openAccountPage = [](const QUrl& url) {
        return openPage(url, u"Create an account on the web site:"_s);
    };
    AuthService auth(keychain, &network, clock, *logStore, std::move(options));
    QObject::connect(&instance, &SingleInstance::callbackReceived, &auth,
                     [&auth](const QUrl& url) { auth.deliverCallback(url); });

    QTimer::singleShot(0, &auth, [&auth, command = *parsed] { runAndQuit(command, &auth); });
    return QCoreApplication::exec();
}
