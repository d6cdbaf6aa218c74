// A copy of the agent as far as the single-instance guard goes: started by the tests as the
// second copy (or as one of several racing first copies). The socket comes from
// VUVO_TEST_SOCKET_PATH. Log entries go to standard output as "LOG <level> <category> <message>".
//
// With VUVO_TEST_START_AT_MS (milliseconds since the epoch) it waits until then before the check,
// so that several copies really start together.
//
// Exit status: 0 when another copy was told (the agent's own exit), 1 when this copy refused to
// run, 3 when this copy became the running one; it then serves for VUVO_TEST_HOLD_MS milliseconds
// (default 0) before ending.

#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/SingleInstance.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace {

class StandardOutputSink final : public vuvo::LogSink {
public:
    void write(vuvo::LogLevel level, const QString& category, const QString& message) override {
        std::printf("LOG %s %s %s\n", vuvo::toString(level).toUtf8().constData(),
                    category.toUtf8().constData(), message.toUtf8().constData());
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const qint64 startAt = qEnvironmentVariable("VUVO_TEST_START_AT_MS").toLongLong();
    if (const qint64 wait = startAt - QDateTime::currentMSecsSinceEpoch(); wait > 0) {
        QThread::msleep(static_cast<unsigned long>(wait));
    }
    StandardOutputSink sink;
    vuvo::SingleInstance guard(sink, qEnvironmentVariable("VUVO_TEST_SOCKET_PATH"));
    switch (guard.terminateIfAlreadyRunning(QCoreApplication::arguments())) {
    case vuvo::SingleInstance::Decision::exit:
        return 0;
    case vuvo::SingleInstance::Decision::refuse:
        return 1;
    case vuvo::SingleInstance::Decision::run:
        break;
    }
    std::printf("RUNNING\n");
    std::fflush(stdout);
    QObject::connect(&guard, &vuvo::SingleInstance::callbackReceived, &application,
                     [](const QUrl&) { std::printf("CALLBACK\n"); });
    QObject::connect(&guard, &vuvo::SingleInstance::activationRequested, &application, [] {
        std::printf("ACTIVATE\n");
        std::fflush(stdout);
    });
    QTimer::singleShot(qEnvironmentVariableIntValue("VUVO_TEST_HOLD_MS"), &application,
                       [] { QCoreApplication::exit(3); });
    return QCoreApplication::exec();
}
