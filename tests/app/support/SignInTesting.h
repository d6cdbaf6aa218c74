#pragma once

#include "tests/app/support/MemoryLogSink.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <optional>
#include <vector>

namespace vuvo::testing {

// A socket path of its own for each call, in a directory that does not exist yet, under the
// test run's private XDG_RUNTIME_DIR.
QString freshSocketPath();

// How a run of the single-instance helper program (SingleInstanceHelper.cpp) ended.
struct HelperRun {
    int exitCode = -1;
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Starts the helper as a copy of the agent with `arguments` after the program name. It serves
// for `holdMs` when it becomes the running copy; with `startAtMs` (since the epoch) it makes its
// check only then.
QProcess* startHelper(const QString& socketPath, const QStringList& arguments, int holdMs = 0,
                      QObject* parent = nullptr, qint64 startAtMs = 0);
// Runs the event loop (so that a guard in this process can serve the helper) until it has ended.
HelperRun finishHelper(QProcess* process,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
HelperRun runHelper(const QString& socketPath, const QStringList& arguments);

// Stands in for the user's browser: opening the sign-in page fetches it without following the
// redirect, then hands the redirect target to this process the way the desktop does it, by
// starting a second copy of the agent with the URL as its argument.
class FakeBrowser : public QObject {
    Q_OBJECT

public:
    FakeBrowser(QNetworkAccessManager& network, QString socketPath);
    ~FakeBrowser() override;

    bool open(const QUrl& url);

    const std::vector<QUrl>& opened() const { return m_opened; }
    // The Location of the last page, as the browser saw it.
    const QByteArray& lastLocation() const { return m_lastLocation; }
    int lastStatus() const { return m_lastStatus; }
    const std::vector<HelperRun>& helperRuns() const { return m_helperRuns; }
    // Runs the event loop until every second copy started so far has ended.
    void waitForHelpers();

private:
    QNetworkAccessManager* m_network;
    QString m_socketPath;
    std::vector<QUrl> m_opened;
    QByteArray m_lastLocation;
    int m_lastStatus = 0;
    int m_running = 0;
    std::vector<HelperRun> m_helperRuns;
};

// Every log line of the sink, for checks that no secret reached the log.
QString allLogText(const MemoryLogSink& sink);

} // namespace vuvo::testing
