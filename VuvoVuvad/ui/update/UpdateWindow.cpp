#include "VuvoVuvad/ui/update/UpdateWindow.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/update/UpdaterService.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace vuvo {

UpdateWindow::UpdateWindow(UpdaterService& updater, QWidget* parent)
    : QWidget(parent)
    , m_controller(updater.controller())
    , m_headline(new QLabel(this))
    , m_detail(new QLabel(this))
    , m_notes(new QTextBrowser(this))
    , m_progress(new QProgressBar(this))
    , m_install(new QPushButton(QStringLiteral("Install"), this))
    , m_skip(new QPushButton(QStringLiteral("Skip This Version"), this))
    , m_later(new QPushButton(QStringLiteral("Remind Me Later"), this))
    , m_cancel(new QPushButton(QStringLiteral("Cancel"), this))
    , m_close(new QPushButton(QStringLiteral("Close"), this)) {
    // Names for tests and for scripts that drive the window.
    m_headline->setObjectName(QStringLiteral("headline"));
    m_detail->setObjectName(QStringLiteral("detail"));
    m_notes->setObjectName(QStringLiteral("releaseNotes"));
    m_progress->setObjectName(QStringLiteral("downloadProgress"));
    m_install->setObjectName(QStringLiteral("install"));
    m_skip->setObjectName(QStringLiteral("skipThisVersion"));
    m_later->setObjectName(QStringLiteral("remindMeLater"));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_close->setObjectName(QStringLiteral("close"));
    // Neither has a label of its own for a screen reader to read.
    m_notes->setAccessibleName(QStringLiteral("Release notes"));
    m_progress->setAccessibleName(QStringLiteral("Download progress"));
    m_headline->setFont(Typography::font(Typography::Style::headline));
    m_headline->setWordWrap(true);
    m_detail->setFont(Typography::font(Typography::Style::body));
    m_detail->setWordWrap(true);
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_notes->setOpenExternalLinks(false);
    m_notes->setOpenLinks(false);
    m_progress->setTextVisible(true);
    m_install->setDefault(true);
    // Wide enough for a sentence of the failures on two or three lines, not ten.
    setMinimumWidth(440);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_skip);
    buttons->addStretch(1);
    buttons->addWidget(m_later);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_close);
    buttons->addWidget(m_install);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);
    layout->addWidget(m_headline);
    layout->addWidget(m_detail);
    layout->addWidget(m_notes, 1);
    layout->addWidget(m_progress);
    // Takes the room the release notes leave when there are none, so the sentences stay at the
    // top.
    layout->addStretch(0);
    layout->addLayout(buttons);

    const auto closeWindow = [this] { window()->close(); };
    if (m_controller) {
        UpdateController* const controller = m_controller;
        connect(controller, &UpdateController::changed, this, &UpdateWindow::refresh);
        connect(m_install, &QPushButton::clicked, controller, &UpdateController::install);
        connect(m_cancel, &QPushButton::clicked, controller, &UpdateController::cancelDownload);
        connect(m_skip, &QPushButton::clicked, this, [controller, closeWindow] {
            controller->skipThisVersion();
            closeWindow();
        });
        connect(m_later, &QPushButton::clicked, this, [controller, closeWindow] {
            controller->remindMeLater();
            closeWindow();
        });
    }
    connect(m_close, &QPushButton::clicked, this, closeWindow);
    refresh();
}

QString UpdateWindow::headlineText() const {
    return m_headline->text();
}

QString UpdateWindow::detailText() const {
    return m_detail->text();
}

QString UpdateWindow::sizeText(qint64 bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

void UpdateWindow::refresh() {
    if (m_controller) {
        present(m_controller->snapshot());
        return;
    }
    UpdateController::Snapshot state;
    state.phase = UpdateController::Phase::failed;
    state.failure = QStringLiteral("This build does not update itself.");
    present(state);
}

void UpdateWindow::present(const UpdateController::Snapshot& state) {
    using Phase = UpdateController::Phase;
    const QString name = Configuration::displayName();
    const Phase phase = state.phase;
    const auto& release = state.update;
    const bool showsRelease =
        release &&
        (phase == Phase::available || phase == Phase::downloading || phase == Phase::installing);
    QString headline;
    QString detail;
    switch (phase) {
    case Phase::idle:
    case Phase::checking:
        headline = QStringLiteral("Checking for updates…");
        break;
    case Phase::upToDate:
        headline = QStringLiteral("%1 is up to date.").arg(name);
        detail =
            QStringLiteral("Version %1 is the newest version available.").arg(state.currentVersion);
        break;
    case Phase::failed:
        headline = release ? QStringLiteral("The update was not installed.")
                           : QStringLiteral("Could not check for updates.");
        detail = state.failure;
        break;
    case Phase::available:
        headline = QStringLiteral("%1 %2 is available.").arg(name, release->version.text());
        detail = QStringLiteral("You have version %1. The download is %2.")
                     .arg(state.currentVersion, sizeText(state.package ? state.package->size : 0));
        if (!state.notice.isEmpty()) {
            detail = state.notice + u'\n' + detail;
        }
        break;
    case Phase::downloading:
        headline = QStringLiteral("Downloading %1 %2…").arg(name, release->version.text());
        detail = QStringLiteral("%1 of %2").arg(sizeText(state.received), sizeText(state.total));
        break;
    case Phase::installing:
        headline = QStringLiteral("Installing %1 %2…").arg(name, release->version.text());
        detail = QStringLiteral("The download matches its signature.");
        break;
    case Phase::relaunching:
        headline = QStringLiteral("The update is installed.");
        detail = QStringLiteral("%1 is starting the new version.").arg(name);
        break;
    }
    m_headline->setText(headline);
    m_detail->setText(detail);
    m_detail->setVisible(!detail.isEmpty());
    if (showsRelease) {
        m_notes->setMarkdown(release->notes);
    }
    m_notes->setVisible(showsRelease);

    const bool downloading = phase == Phase::downloading;
    m_progress->setVisible(downloading || phase == Phase::installing);
    m_progress->setRange(0, downloading && state.total > 0 ? 1000 : 0);
    if (downloading && state.total > 0) {
        m_progress->setValue(int(1000 * state.received / state.total));
    }
    m_install->setVisible(phase == Phase::available);
    m_skip->setVisible(phase == Phase::available);
    m_later->setVisible(phase == Phase::available);
    m_cancel->setVisible(downloading);
    m_close->setVisible(phase != Phase::available && !downloading && phase != Phase::installing);
}

} // namespace vuvo
