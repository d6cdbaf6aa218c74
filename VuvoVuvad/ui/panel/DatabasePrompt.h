#pragma once

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/ui/panel/PromptFrame.h"
#include "core/sources/SourceTexts.h"

#include <QPointer>

class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;

namespace vuvo {

// Shown while the message source cannot be read: what is missing, and the ways to give it: a
// Messages database file, an iPhone backup folder (each through the desktop's file dialog), the
// device among a folder's backups, and a look at the source again.
class DatabasePrompt final : public PromptFrame {
    Q_OBJECT

public:
    explicit DatabasePrompt(AppModel& model, QWidget* parent = nullptr);

    // Shows what the model's source lacks now.
    void refresh();

    static tern::SourceTexts::Need textNeed(AppModel::SourceNeed need);

private:
    void chooseDatabase();
    void chooseBackup();
    void chooseDevice();
    void recheck();
    void openSettings();
    enum class Choice { databaseFile, backupFolder };
    // Opens a file dialog of ours (one at a time) whose chosen path becomes the source.
    void openDialog(QFileDialog* dialog, Choice choice);
    // Runs a source action and shows its failure, unless the blocking notice says it already.
    void run(QCoro::Task<ActionResult> action);
    void setBusy(bool busy);

    AppModel& m_model;
    QLabel* m_title;
    QLabel* m_body;
    QComboBox* m_devices;
    QPushButton* m_chooseDevice;
    QPushButton* m_chooseDatabase;
    QPushButton* m_chooseBackup;
    QPushButton* m_recheck;
    QPushButton* m_settings;
    QPointer<QFileDialog> m_dialog;
    int m_running = 0;
};

} // namespace vuvo
