#pragma once

#include "VuvoVuvad/app/ActionResult.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/ui/panel/PromptFrame.h"

#include <QCoro/QCoroTask>
#include <functional>

class QLabel;
class QPushButton;

namespace vuvo {

class AppModel;

// Shown until the contacts may be read: why they matter and how to allow it. Before anybody has
// answered it asks (through the model, whose consent hook shows our question); after a refusal
// it offers to ask again and to show, in the file manager, what would be read.
class ContactsPrompt final : public PromptFrame {
    Q_OBJECT

public:
    // Asks the person whether the contacts may be read, for "Ask again…".
    using Question = std::function<QCoro::Task<bool>()>;

    ContactsPrompt(AppModel& model, Question askAgain, QWidget* parent = nullptr);

    void refresh();

private:
    void allow();
    void askAgain();
    void answered(const ActionResult& result);
    void openFolder();
    void openSettings();
    void relaunch();
    // The folder to show: the backup the messages come from, else the vCard folder.
    QString folderToShow() const;
    bool readsABackup() const;
    void setBusy(bool busy);

    AppModel& m_model;
    Question m_askAgain;
    QLabel* m_title;
    QLabel* m_body;
    QLabel* m_debuggerNote;
    QPushButton* m_allow;
    QLabel* m_deniedHint;
    QPushButton* m_askAgainButton;
    QPushButton* m_openContactsFolder;
    QPushButton* m_openBackupFolder;
    QPushButton* m_settings;
    QPushButton* m_relaunch;
};

} // namespace vuvo
