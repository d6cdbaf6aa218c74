#include "VuvoVuvad/ui/panel/ContactsConsentDialog.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include <QCoro/QCoroSignal>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vuvo {

namespace {

QString pathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

bool readsABackup(const AppModel& model) {
    const std::optional<tern::ResolvedSource>& resolved = model.sourceAccess().resolved;
    return resolved && resolved->kind == tern::ResolvedSource::Kind::iPhoneBackup;
}

} // namespace

ContactsConsentDialog::ContactsConsentDialog(const AppModel& model, QWidget* parent)
    : QDialog(parent)
    , m_allow(new QPushButton(QStringLiteral("Allow"), this))
    , m_deny(new QPushButton(QStringLiteral("Don\u2019t Allow"), this)) {
    setObjectName(QStringLiteral("contactsConsentDialog"));
    const QString name = Configuration::displayName();
    setWindowTitle(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 14);
    column->setSpacing(10);

    QLabel* question = PanelWidgets::label(Typography::Style::headline, PanelWidgets::Tone::primary,
                                           QStringLiteral("consentQuestion"), this, true);
    question->setText(QStringLiteral("Allow %1 to read your contacts?").arg(name));
    QLabel* read = PanelWidgets::label(Typography::Style::body, PanelWidgets::Tone::primary,
                                       QStringLiteral("consentWhatIsRead"), this, true);
    read->setText(whatIsRead(model));
    QLabel* leaves = PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::secondary,
                                         QStringLiteral("consentWhatLeaves"), this, true);
    leaves->setText(whatLeaves());
    column->addWidget(question);
    column->addWidget(read);
    column->addWidget(leaves);

    m_allow->setObjectName(QStringLiteral("consentAllow"));
    m_deny->setObjectName(QStringLiteral("consentDeny"));
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(m_deny, QDialogButtonBox::RejectRole);
    buttons->addButton(m_allow, QDialogButtonBox::AcceptRole);
    // Nothing is read on a stray Enter: the answer is a click.
    m_allow->setAutoDefault(false);
    m_deny->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);

    setFixedWidth(420);
}

QString ContactsConsentDialog::whatIsRead(const AppModel& model) {
    QString text = QStringLiteral("It reads the names, phone numbers and e-mail addresses of the "
                                  "vCards in %1")
                       .arg(pathText(model.contactsFolder()));
    if (readsABackup(model)) {
        text += QStringLiteral(" and of the address book in the iPhone backup the messages come "
                               "from");
    }
    return text + QStringLiteral(", to tell which conversations are with people your assistant "
                                 "knows.");
}

QString ContactsConsentDialog::whatLeaves() {
    return QStringLiteral("Nothing from your contacts leaves this computer except the names and "
                          "e-mail addresses of the people in the conversations it collects, so "
                          "that your assistant knows who they are.");
}

QCoro::Task<bool> ContactsConsentDialog::ask(QPointer<AppModel> model) {
    if (!model) {
        co_return false;
    }
    // Its own window: the panel that asked may close while the question is open.
    QPointer<ContactsConsentDialog> dialog = new ContactsConsentDialog(*model);
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
    const int answer = co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog) {
        dialog->deleteLater();
    }
    co_return answer == QDialog::Accepted;
}

ContactsAuthorization::ConsentHook ContactsConsentDialog::hookFor(AppModel& model) {
    return [model = QPointer<AppModel>(&model)]() { return ask(model); };
}

} // namespace vuvo
