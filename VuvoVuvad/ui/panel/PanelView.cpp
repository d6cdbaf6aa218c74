#include "VuvoVuvad/ui/panel/PanelView.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/VersionText.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/panel/BlockedBanner.h"
#include "VuvoVuvad/ui/panel/BusyIndicator.h"
#include "VuvoVuvad/ui/panel/CardWallPrompt.h"
#include "VuvoVuvad/ui/panel/ClampedLabel.h"
#include "VuvoVuvad/ui/panel/ContactsConsentDialog.h"
#include "VuvoVuvad/ui/panel/ContactsPrompt.h"
#include "VuvoVuvad/ui/panel/DatabasePrompt.h"
#include "VuvoVuvad/ui/panel/ElidedLabel.h"
#include "VuvoVuvad/ui/panel/NoAccountPrompt.h"
#include "VuvoVuvad/ui/panel/PanelActions.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"
#include "VuvoVuvad/ui/panel/PromptFrame.h"
#include "VuvoVuvad/ui/panel/VersionButton.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace vuvo {

namespace {

using PanelWidgets::Tone;
using Style = Typography::Style;

// The opening refresh, in its order: the source first, so that the card-wall probe and whatever
// follows see what is readable now.
QCoro::Task<void> refreshThenProbe(QPointer<AppModel> model) {
    if (!model) {
        co_return;
    }
    co_await model->refreshPermissions();
    if (!model) {
        co_return;
    }
    co_await model->menuOpened();
}

ClampedLabel* errorLabel(const QString& objectName, QWidget* parent) {
    auto* label = new ClampedLabel(3, parent);
    label->setObjectName(objectName);
    Typography::apply(*label, Style::caption);
    PanelWidgets::setTone(*label, Tone::error);
    label->hide();
    return label;
}

void showText(ClampedLabel& label, const std::optional<QString>& text) {
    label.setFullText(text.value_or(QString()));
    label.setVisible(text.has_value() && !text->isEmpty());
}

} // namespace

PanelView::PanelView(AppModel& model, WindowDirector& windows, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_windows(windows)
    , m_layout(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("panel"));
    setFixedWidth(panelWidth);
    m_layout->setContentsMargins(inset, inset, inset, inset);
    m_layout->setSpacing(itemSpacing);

    buildHeader();
    buildNotices();
    m_layout->addWidget(PanelWidgets::divider(this));
    buildActivity();
    m_layout->addWidget(PanelWidgets::divider(this));
    buildControls();

    // The model forwards every change of its services; nothing else redraws the panel.
    connect(&m_model, &AppModel::changed, this, &PanelView::scheduleRefresh);
    connect(&m_model, &AppModel::messageSourceChanged, this, &PanelView::scheduleRefresh);
    connect(&m_model, &AppModel::contactsAvailabilityChanged, this, &PanelView::scheduleRefresh);
    connect(&m_model, &AppModel::historyProgressChanged, this, &PanelView::scheduleRefresh);
    connect(&m_model, &AppModel::accountChangeNoticeChanged, this, &PanelView::scheduleRefresh);
    refresh();
}

PanelView::~PanelView() = default;

void PanelView::buildHeader() {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_title =
        PanelWidgets::label(Style::headline, Tone::primary, QStringLiteral("title"), this, false);
    m_title->setText(Configuration::displayName());
    m_busy = new BusyIndicator(this);
    m_busy->setObjectName(QStringLiteral("scanning"));
    m_busy->setAccessibleName(QStringLiteral("Scanning"));
    row->addWidget(m_title, 1);
    row->addWidget(m_busy, 0, Qt::AlignVCenter);
    m_layout->addLayout(row);
}

void PanelView::buildNotices() {
    m_cardWall = new CardWallPrompt(m_model, this);
    m_banner = new BlockedBanner(this);
    m_database = new DatabasePrompt(m_model, this);
    m_contacts = new ContactsPrompt(
        m_model,
        [model = QPointer<AppModel>(&m_model)] { return ContactsConsentDialog::ask(model); }, this);
    for (QWidget* notice :
         std::initializer_list<QWidget*>{m_cardWall, m_banner, m_database, m_contacts}) {
        m_layout->addWidget(notice);
    }
}

void PanelView::buildActivity() {
    auto* section = new QVBoxLayout;
    section->setSpacing(4);
    m_scanCount =
        PanelWidgets::label(Style::callout, Tone::primary, QStringLiteral("scanCount"), this, true);
    m_countFont = Typography::font(Style::callout);
    m_noCountFont = Typography::font(Style::caption);
    m_historyProgress = PanelWidgets::label(Style::caption, Tone::secondary,
                                            QStringLiteral("historyProgress"), this, true);
    m_scanError = errorLabel(QStringLiteral("scanError"), this);
    section->addWidget(m_scanCount);
    section->addWidget(m_historyProgress);
    section->addWidget(m_scanError);
    m_layout->addLayout(section);
}

void PanelView::buildControls() {
    auto* section = new QVBoxLayout;
    section->setSpacing(8);

    // Signed in: who, and the way out.
    m_account = new QWidget(this);
    m_account->setObjectName(QStringLiteral("account"));
    auto* accountRow = new QHBoxLayout(m_account);
    accountRow->setContentsMargins(0, 0, 0, 0);
    accountRow->setSpacing(8);
    auto* who = new QVBoxLayout;
    who->setSpacing(0);
    m_handle = new ElidedLabel(Qt::ElideRight, m_account);
    m_handle->setObjectName(QStringLiteral("accountHandle"));
    QFont handleFont = Typography::font(Style::caption);
    handleFont.setBold(true);
    m_handle->setFont(handleFont);
    m_email = new ElidedLabel(Qt::ElideMiddle, m_account);
    m_email->setObjectName(QStringLiteral("accountEmail"));
    Typography::apply(*m_email, Style::caption);
    PanelWidgets::setTone(*m_email, Tone::secondary);
    who->addWidget(m_handle);
    who->addWidget(m_email);
    m_signOut = PanelWidgets::borderlessButton(QStringLiteral("Sign out"),
                                               QStringLiteral("signOut"), m_account);
    accountRow->addLayout(who, 1);
    accountRow->addWidget(m_signOut, 0, Qt::AlignTop);
    section->addWidget(m_account);

    // Signed out.
    m_signIn = new QPushButton(this);
    m_signIn->setObjectName(QStringLiteral("signIn"));
    m_signIn->setAutoDefault(false);
    Typography::apply(*m_signIn, Style::body);
    section->addWidget(m_signIn, 0, Qt::AlignLeft);

    // A sign-in that reached another account than before says so until it is dismissed.
    m_accountNotice = new PromptFrame(this);
    m_accountNotice->setObjectName(QStringLiteral("accountChangeNotice"));
    m_accountNoticeText = PanelWidgets::label(
        Style::caption, Tone::primary, QStringLiteral("accountChangeText"), m_accountNotice, true);
    QPushButton* dismiss = PanelWidgets::smallButton(
        QStringLiteral("Dismiss"), QStringLiteral("dismissAccountNotice"), m_accountNotice);
    m_accountNotice->addItem(m_accountNoticeText);
    m_accountNotice->addItem(dismiss, Qt::AlignLeft);
    section->addWidget(m_accountNotice);
    connect(dismiss, &QPushButton::clicked, this, &PanelView::dismissAccountNotice);

    m_noAccount = new NoAccountPrompt(m_model, this);
    section->addWidget(m_noAccount);
    m_signInError = errorLabel(QStringLiteral("signInError"), this);
    section->addWidget(m_signInError);
    m_actionError = errorLabel(QStringLiteral("actionError"), this);
    section->addWidget(m_actionError);

    section->addWidget(PanelWidgets::divider(this));

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(4);
    m_version = new VersionButton(this);
    m_version->setObjectName(QStringLiteral("version"));
    m_version->setText(QStringLiteral("Version ") + VersionText::versionAndBuild());
    m_version->setToolTip(QStringLiteral("What changed in this and earlier versions"));
    m_version->setAccessibleName(m_version->text());
    m_settings = PanelWidgets::borderlessButton(QStringLiteral("Settings\u2026"),
                                                QStringLiteral("settings"), this);
    m_quit = PanelWidgets::borderlessButton(QStringLiteral("Quit"), QStringLiteral("quit"), this);
    bottom->addWidget(m_version, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    bottom->addWidget(m_settings, 0, Qt::AlignVCenter);
    bottom->addWidget(m_quit, 0, Qt::AlignVCenter);
    section->addLayout(bottom);
    m_layout->addLayout(section);

    connect(m_signIn, &QPushButton::clicked, this, &PanelView::signIn);
    connect(m_signOut, &QToolButton::clicked, this, &PanelView::signOut);
    connect(m_version, &QAbstractButton::clicked, this, [this] {
        openWindow(QStringLiteral("version-history"), QStringLiteral("version history"));
    });
    connect(m_settings, &QToolButton::clicked, this,
            [this] { openWindow(QStringLiteral("settings"), QStringLiteral("settings")); });
    connect(m_quit, &QToolButton::clicked, this, &PanelView::quit);
}

void PanelView::opened() {
    PanelActions::follow(refreshThenProbe(QPointer<AppModel>(&m_model)));
}

void PanelView::scheduleRefresh() {
    if (m_refreshScheduled) {
        return;
    }
    m_refreshScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_refreshScheduled = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void PanelView::refresh() {
    m_busy->setVisible(m_model.collector().isScanning());
    refreshNotice();
    m_database->setVisible(!m_model.hasFullDiskAccess());
    if (m_database->isVisibleTo(this)) {
        m_database->refresh();
    }
    m_contacts->setVisible(m_model.contactsAvailability() != ContactBridge::Availability::granted);
    if (m_contacts->isVisibleTo(this)) {
        m_contacts->refresh();
    }
    refreshActivity();
    refreshAccount();
    if (isWindow()) {
        adjustSize();
    }
}

void PanelView::refreshNotice() {
    const std::optional<tern::CardWall>& wall = m_model.cardWall().state().wall;
    const bool walled = wall && m_model.auth().isSignedIn();
    m_cardWall->setVisible(walled);
    if (walled) {
        m_cardWall->setWall(*wall);
    }
    const std::optional<QString> reason = m_model.blockedReason();
    m_banner->setVisible(!walled && reason.has_value());
    if (reason) {
        m_banner->setReason(*reason);
    }
}

void PanelView::refreshActivity() {
    const bool scanned = m_model.collector().hasScanned();
    m_scanCount->setText(m_model.scanCountText());
    m_scanCount->setFont(scanned ? m_countFont : m_noCountFont);
    PanelWidgets::setTone(*m_scanCount, scanned ? Tone::primary : Tone::secondary);
    // While the first walk through the history runs: how far it is, and about how long it takes.
    const std::optional<HistoryProgress> progress = m_model.historyProgress();
    m_historyProgress->setText(progress ? progress->text : QString());
    m_historyProgress->setVisible(progress.has_value() && !progress->text.isEmpty());
    showText(*m_scanError, scanned ? m_model.shownScanError() : std::nullopt);
}

void PanelView::refreshAccount() {
    const AuthService& auth = m_model.auth();
    const bool signedIn = auth.isSignedIn();
    m_account->setVisible(signedIn);
    m_signIn->setVisible(!signedIn);
    if (signedIn) {
        // "Signed in as" the e-mail address, else the handle; the handle goes above an address
        // that is not itself.
        const std::optional<QString>& handle = auth.accountHandle();
        const std::optional<QString>& email = auth.accountEmail();
        const bool hasEmail = email && !email->isEmpty();
        m_handle->setText(handle.value_or(QString()));
        m_handle->setVisible(hasEmail && handle && !handle->isEmpty());
        const QString shownAs = m_model.signedInAs().value_or(QStringLiteral("Signed in"));
        m_email->setText(shownAs);
        // Each new name is announced to assistive technology: only a changed one is given.
        if (m_email->accessibleName() != shownAs) {
            m_email->setAccessibleName(shownAs);
        }
    } else {
        m_signIn->setText(auth.isSigningIn() ? QStringLiteral("Signing in\u2026")
                                             : QStringLiteral("Sign in\u2026"));
        m_signIn->setEnabled(!auth.isSigningIn());
    }
    const std::optional<QString>& notice = m_model.accountChangeNotice();
    m_accountNoticeText->setText(notice.value_or(QString()));
    m_accountNotice->setVisible(signedIn && notice.has_value());
    m_noAccount->setVisible(auth.needsAccount());
    showText(*m_signInError, auth.needsAccount() ? std::nullopt : auth.lastError());
}

void PanelView::signIn() {
    showActionError({});
    // The sign-in's failure is its lastError, which the panel shows already.
    PanelActions::follow(this, m_model.signIn(), [](const ActionResult&) {});
}

void PanelView::dismissAccountNotice() {
    showActionError({});
    const ActionResult result = m_model.dismissAccountChangeNotice();
    showActionError(result.error.value_or(QString()));
}

void PanelView::signOut() {
    showActionError({});
    PanelActions::follow(this, m_model.signOut(), [this](const ActionResult& result) {
        // A keychain that kept the session is the sign-in service's lastError.
        if (result.error && result.error != m_model.auth().lastError()) {
            showActionError(*result.error);
        }
    });
}

void PanelView::openWindow(const QString& identifier, const QString& what) {
    showActionError({});
    if (!m_windows.open(identifier)) {
        showActionError(QStringLiteral("The %1 window is not available in this build.").arg(what));
    }
}

void PanelView::quit() {
    PanelActions::follow(m_model.quit());
}

void PanelView::showActionError(const QString& error) {
    showText(*m_actionError, error.isEmpty() ? std::nullopt : std::optional<QString>(error));
}

void PanelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ApplicationPaletteChange) {
        PanelWidgets::applyTones(*this);
    }
}

} // namespace vuvo
