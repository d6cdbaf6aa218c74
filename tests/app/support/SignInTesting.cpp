#include "tests/app/support/SignInTesting.h"

#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QTest>
#include <atomic>

namespace vuvo::testing {

QString freshSocketPath() {
    static std::atomic<int> counter{0};
    return qEnvironmentVariable("XDG_RUNTIME_DIR") +
           QStringLiteral("/instance-%1/agent.socket").arg(++counter);
}

QProcess* startHelper(const QString& socketPath, const QStringList& arguments, int holdMs,
                      QObject* parent, qint64 startAtMs) {
    auto* process = new QProcess(parent);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VUVO_TEST_SOCKET_PATH"), socketPath);
    environment.insert(QStringLiteral("VUVO_TEST_HOLD_MS"), QString::number(holdMs));
    environment.insert(QStringLiteral("VUVO_TEST_START_AT_MS"), QString::number(startAtMs));
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral(VUVO_SINGLE_INSTANCE_HELPER), arguments);
    return process;
}

HelperRun finishHelper(QProcess* process, std::chrono::milliseconds limit) {
    const bool ended =
        QTest::qWaitFor([process] { return process->state() == QProcess::NotRunning; },
                        static_cast<int>(limit.count()));
    if (!ended) {
        ADD_FAILURE() << "the helper did not end in time";
        process->kill();
        process->waitForFinished();
    }
    HelperRun run;
    run.crashed = process->exitStatus() != QProcess::NormalExit ||
                  process->error() == QProcess::FailedToStart;
    run.exitCode = process->exitCode();
    run.standardOutput = process->readAllStandardOutput();
    run.standardError = process->readAllStandardError();
    return run;
}

HelperRun runHelper(const QString& socketPath, const QStringList& arguments) {
    QProcess* process = startHelper(socketPath, arguments);
    HelperRun run = finishHelper(process);
    delete process;
    return run;
}

FakeBrowser::FakeBrowser(QNetworkAccessManager& network, QString socketPath)
    : m_network(&network)
    , m_socketPath(std::move(socketPath)) {}

FakeBrowser::~FakeBrowser() {
    waitForHelpers();
}

bool FakeBrowser::open(const QUrl& url) {
    m_opened.push_back(url);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    ++m_running;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        m_lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_lastLocation = reply->rawHeader("Location");
        if (m_lastLocation.isEmpty()) {
            --m_running;
            return;
        }
        QProcess* process = startHelper(m_socketPath, {QString::fromUtf8(m_lastLocation)}, 0, this);
        connect(process, &QProcess::finished, this, [this, process] {
            HelperRun run;
            run.exitCode = process->exitCode();
            run.crashed = process->exitStatus() != QProcess::NormalExit;
            run.standardOutput = process->readAllStandardOutput();
            run.standardError = process->readAllStandardError();
            m_helperRuns.push_back(std::move(run));
            process->deleteLater();
            --m_running;
        });
    });
    return true;
}

void FakeBrowser::waitForHelpers() {
    if (!QTest::qWaitFor([this] { return m_running == 0; }, 20000)) {
        ADD_FAILURE() << "a second copy did not end in time";
    }
}

QString allLogText(const MemoryLogSink& sink) {
    QString text;
    for (const MemoryLogSink::Entry& entry : sink.entries()) {
        text += entry.category + u' ' + entry.message + u'\n';
    }
    return text;
}

} // namespace vuvo::testing
