#pragma once

#include "VuvoVuvad/update/UpdateController.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace vuvo {

class UpdaterService;

// The update window ("update"): what the feed checker found or is doing. An update shows its
// version, release notes and size with "Install", "Skip This Version" and "Remind Me Later";
// the download shows its progress with "Cancel"; a check that found nothing or failed says so.
// A thin view over the controller: every button calls one of its actions.
class UpdateWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* identifier = "update";

    explicit UpdateWindow(UpdaterService& updater, QWidget* parent = nullptr);

    // Shows that state (what the controller's changes call; screenshots call it directly).
    void present(const UpdateController::Snapshot& state);

    // The texts shown, for tests and screenshots.
    QString headlineText() const;
    QString detailText() const;

private:
    void refresh();
    static QString sizeText(qint64 bytes);

    QPointer<UpdateController> m_controller;
    QLabel* m_headline;
    QLabel* m_detail;
    QTextBrowser* m_notes;
    QProgressBar* m_progress;
    QPushButton* m_install;
    QPushButton* m_skip;
    QPushButton* m_later;
    QPushButton* m_cancel;
    QPushButton* m_close;
};

} // namespace vuvo
