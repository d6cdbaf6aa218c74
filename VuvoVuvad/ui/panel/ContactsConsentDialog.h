#pragma once

#include "VuvoVuvad/contacts/ContactsAuthorization.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>

class QLabel;
class QPushButton;

namespace vuvo {

class AppModel;

// The agent's own question before it reads the contacts: this desktop has no system prompt for a
// folder of vCards or a phone's backup. It says what will be read and what leaves the machine,
// and answers "Allow" or "Don't Allow"; closing it is no.
class ContactsConsentDialog final : public QDialog {
    Q_OBJECT

public:
    explicit ContactsConsentDialog(const AppModel& model, QWidget* parent = nullptr);

    // Shows the dialog without blocking the caller and resolves to the answer.
    static QCoro::Task<bool> ask(QPointer<AppModel> model);
    // The model's consent hook: ask() for that model.
    static ContactsAuthorization::ConsentHook hookFor(AppModel& model);

    // What will be read: the vCard folder, and a backup's address book when the messages come
    // from one.
    static QString whatIsRead(const AppModel& model);
    static QString whatLeaves();

private:
    QPushButton* m_allow;
    QPushButton* m_deny;
};

} // namespace vuvo
