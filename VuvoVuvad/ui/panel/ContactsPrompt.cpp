#include "VuvoVuvad/ui/panel/ContactsPrompt.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/platform/ProcessUtilities.h"
#include "VuvoVuvad/ui/panel/FlowLayout.h"
#include "VuvoVuvad/ui/panel/PanelActions.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"
#include "core/sources/SourceTexts.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vuvo {

namespace {

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString pathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

const tern::SourceTexts::ContactsPrompt& texts() {
    return tern::SourceTexts::current().contactsPrompt();
}

// The answer of the question put again: allowed, the request goes on with that consent.
QCoro::Task<ActionResult> askThenAllow(QPointer<AppModel> model, ContactsPrompt::Question ask) {
    const bool allowed = co_await ask();
    if (!allowed || !model) {
        co_return ActionResult{};
    }
    QCoro::Task<ActionResult> request = model->allowContacts(AppModel::Consent::givenByCaller);
    co_return co_await std::move(request);
}

} // namespace

ContactsPrompt::ContactsPrompt(AppModel& model, Question askAgain, QWidget* parent)
    : PromptFrame(parent)
    , m_model(model)
    , m_askAgain(std::move(askAgain))
    , m_title(PanelWidgets::boldLabel(Typography::Style::subheadline,
                                      QStringLiteral("contactsTitle"), this))
    , m_body(PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::secondary,
                                 QStringLiteral("contactsExplanation"), this, true))
    , m_debuggerNote(PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::warning,
                                         QStringLiteral("debuggerNote"), this, true))
    , m_allow(
          PanelWidgets::smallButton(fromView(texts().allow), QStringLiteral("allowContacts"), this))
    , m_deniedHint(PanelWidgets::label(Typography::Style::caption2, PanelWidgets::Tone::secondary,
                                       QStringLiteral("contactsDeniedHint"), this, true))
    , m_askAgainButton(
          PanelWidgets::smallButton(fromView(texts().askAgain), QStringLiteral("askAgain"), this))
    , m_openContactsFolder(PanelWidgets::smallButton(fromView(texts().openContactsFolder),
                                                     QStringLiteral("openContactsFolder"), this))
    , m_openBackupFolder(PanelWidgets::smallButton(fromView(texts().openBackupFolder),
                                                   QStringLiteral("openBackupFolder"), this))
    , m_settings(PanelWidgets::smallButton(fromView(texts().settings),
                                           QStringLiteral("openSystemSettings"), this))
    , m_relaunch(PanelWidgets::smallButton(fromView(texts().relaunch),
                                           QStringLiteral("quitAndReopen"), this)) {
    setObjectName(QStringLiteral("contactsPrompt"));
    m_title->setText(fromView(texts().title));
    m_body->setText(fromView(texts().body));
    m_debuggerNote->setText(fromView(texts().debuggerNote));
    m_deniedHint->setText(fromView(texts().deniedHint));

    column().addWidget(m_title);
    column().addWidget(m_body);
    column().addWidget(m_debuggerNote);
    column().addWidget(m_allow, 0, Qt::AlignLeft);
    column().addWidget(m_deniedHint);
    auto* denied = new FlowLayout(nullptr, PromptFrame::spacing);
    for (QPushButton* button :
         {m_askAgainButton, m_openContactsFolder, m_openBackupFolder, m_settings, m_relaunch}) {
        denied->addWidget(button);
    }
    column().addLayout(denied);

    connect(m_allow, &QPushButton::clicked, this, &ContactsPrompt::allow);
    connect(m_askAgainButton, &QPushButton::clicked, this, &ContactsPrompt::askAgain);
    connect(m_openContactsFolder, &QPushButton::clicked, this, &ContactsPrompt::openFolder);
    connect(m_openBackupFolder, &QPushButton::clicked, this, &ContactsPrompt::openFolder);
    connect(m_settings, &QPushButton::clicked, this, &ContactsPrompt::openSettings);
    connect(m_relaunch, &QPushButton::clicked, this, &ContactsPrompt::relaunch);
    refresh();
}

void ContactsPrompt::refresh() {
    const bool denied = m_model.contactsAvailability() == ContactBridge::Availability::denied;
    // Only where the system cannot ask a debugged process; this desktop asks in a window of ours.
    const bool debugged = !texts().debuggerNote.empty() && isDebuggerAttached();
    m_debuggerNote->setVisible(debugged);
    const bool offers = !debugged;
    // After a refusal the stored answer stands until the question is put again: "Allow access…"
    // would do nothing where "Ask again…" is offered.
    m_allow->setVisible(offers && !(denied && !texts().askAgain.empty()));
    m_deniedHint->setVisible(offers && denied);
    m_askAgainButton->setVisible(offers && denied && !texts().askAgain.empty());
    const bool backup = readsABackup();
    m_openContactsFolder->setVisible(offers && denied && !backup &&
                                     !texts().openContactsFolder.empty());
    m_openBackupFolder->setVisible(offers && denied && backup && !texts().openBackupFolder.empty());
    m_settings->setVisible(offers && denied && !texts().settings.empty() &&
                           !texts().settingsLink.empty());
    m_relaunch->setVisible(offers && denied && !texts().relaunch.empty());
}

bool ContactsPrompt::readsABackup() const {
    const std::optional<tern::ResolvedSource>& resolved = m_model.sourceAccess().resolved;
    return resolved && resolved->kind == tern::ResolvedSource::Kind::iPhoneBackup &&
           resolved->device && !resolved->device->folder.empty();
}

QString ContactsPrompt::folderToShow() const {
    if (readsABackup()) {
        return pathText(m_model.sourceAccess().resolved->device->folder);
    }
    return pathText(m_model.contactsFolder());
}

void ContactsPrompt::allow() {
    showError({});
    setBusy(true);
    PanelActions::follow(this, m_model.allowContacts(),
                         [this](const ActionResult& result) { answered(result); });
}

void ContactsPrompt::askAgain() {
    if (!m_askAgain) {
        return;
    }
    showError({});
    setBusy(true);
    PanelActions::follow(this, askThenAllow(QPointer<AppModel>(&m_model), m_askAgain),
                         [this](const ActionResult& result) { answered(result); });
}

void ContactsPrompt::answered(const ActionResult& result) {
    setBusy(false);
    // A "no" is what the prompt shows next (the refused state); only another failure, such as an
    // address book that cannot be read, is an error to show here.
    const bool refused = m_model.contactsAvailability() != ContactBridge::Availability::granted &&
                         result.error == QStringLiteral("Contacts access was not granted.");
    showError(result.error && !refused ? *result.error : QString());
}

void ContactsPrompt::openFolder() {
    const QString folder = folderToShow();
    const QFileInfo info(folder);
    // The vCard folder is made on first use, so that there is a place to put cards in.
    if (!info.exists() && !readsABackup()) {
        QDir().mkpath(folder);
    }
    // A single card file chosen instead of a folder is shown in its folder.
    const QString shown = info.isFile() ? info.absolutePath() : folder;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(shown))) {
        showError(QStringLiteral("The file manager could not be opened on %1.").arg(shown));
        return;
    }
    showError({});
}

void ContactsPrompt::openSettings() {
    const QUrl link(fromView(texts().settingsLink), QUrl::StrictMode);
    if (link.isValid() && !link.scheme().isEmpty()) {
        QDesktopServices::openUrl(link);
    }
}

void ContactsPrompt::relaunch() {
    PanelActions::follow(m_model.relaunch());
}

void ContactsPrompt::setBusy(bool busy) {
    // One question at a time.
    m_allow->setEnabled(!busy);
    m_askAgainButton->setEnabled(!busy);
}

} // namespace vuvo
