#include "VuvoVuvad/ui/settings/SettingsWindow.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/VersionText.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/update/UpdaterService.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vuvo {

namespace {

const QString collectExplanation = QStringLiteral(
    "Message text lets your assistant use what was actually discussed, not just who you spoke to "
    "and when. Choose timing only to send no text at all.");
const QString conversationsExplanation = QStringLiteral(
    "A conversation is included when someone in it has a phone number or email your assistant "
    "already knows. A number also counts when its card in Contacts has an email your assistant "
    "knows. A group chat is included if anyone in it is. Both choices here are kept across "
    "restarts and updates.");
const QString rescanExplanation = QStringLiteral(
    "A change here applies to new messages. Re-scan to apply it to earlier ones too. It is safe: "
    "messages already sent are recognized and never duplicated.");

// How many lines of the configuration error are shown; the whole text is its tooltip.
constexpr int configurationErrorLines = 3;

// A grouped section of a tab, as a settings form shows one.
QGroupBox* section(const QString& title = {}) {
    auto* box = new QGroupBox(title);
    return box;
}

QLabel* explanation(const QString& text, const QString& name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    Typography::apply(*label, Typography::Style::caption);
    TextColors::apply(*label, TextColors::Tone::secondary);
    return label;
}

QLabel* selectableValue(const QString& text, const QString& name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QRadioButton* choice(QButtonGroup& group, const QString& text, int id, const QString& name) {
    auto* button = new QRadioButton(text);
    button->setObjectName(name);
    group.addButton(button, id);
    return button;
}

} // namespace

SettingsWindow::SettingsWindow(AppModel& model, WindowDirector& windows, QWidget* parent)
    : QWidget(parent)
    , m_model(&model)
    , m_windows(&windows) {
    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setDocumentMode(false);
    m_tabs->addTab(makeGeneralTab(), QIcon::fromTheme(QStringLiteral("preferences-system")),
                   QStringLiteral("General"));
    m_tabs->addTab(makePrivacyTab(), QIcon::fromTheme(QStringLiteral("security-high")),
                   QStringLiteral("Privacy"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_tabs);

    UpdaterService& updater = model.updater();
    connect(&updater, &UpdaterService::updateAwaitingAttentionChanged, this,
            &SettingsWindow::showUpdaterState);
    connect(&updater, &UpdaterService::configurationErrorChanged, this,
            &SettingsWindow::showUpdaterState);
    connect(&updater, &UpdaterService::automaticallyChecksChanged, this,
            &SettingsWindow::showUpdaterState);
    connect(&model, &AppModel::startAtLoginChanged, this, &SettingsWindow::showStartAtLogin);
    connect(&model, &AppModel::modeChanged, this, &SettingsWindow::showMode);
    connect(&model, &AppModel::scopeChanged, this, &SettingsWindow::showScope);
    connect(&model, &AppModel::lastActionErrorChanged, this, &SettingsWindow::showActionError);

    showUpdaterState();
    showStartAtLogin();
    showMode();
    showScope();
    showActionError();
    fitTexts();
}

QWidget* SettingsWindow::makeGeneralTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("general"));
    auto* layout = new QVBoxLayout(tab);

    auto* switches = section();
    auto* form = new QFormLayout(switches);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_startAtLogin = new QCheckBox(QStringLiteral("Start at login"));
    m_startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
    connect(m_startAtLogin, &QCheckBox::toggled, this, &SettingsWindow::startAtLoginToggled);
    form->addRow(m_startAtLogin);
    m_automaticChecks = new QCheckBox(QStringLiteral("Check for updates automatically"));
    m_automaticChecks->setObjectName(QStringLiteral("automaticChecks"));
    connect(m_automaticChecks, &QCheckBox::toggled, this, [this](bool on) {
        // Without a controller the setting cannot be stored; the box is disabled then anyway.
        if (m_model->updater().hasController() && on != m_model->updater().automaticallyChecks()) {
            m_model->updater().setAutomaticallyChecks(on);
        }
    });
    form->addRow(m_automaticChecks);
    form->addRow(QStringLiteral("Version"),
                 selectableValue(VersionText::versionAndBuild(), QStringLiteral("version")));
    auto* revision = selectableValue(Configuration::sourceRevision(), QStringLiteral("build"));
    revision->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form->addRow(QStringLiteral("Build"), revision);
    layout->addWidget(switches);

    auto* actions = section();
    auto* actionsLayout = new QVBoxLayout(actions);
    auto* activity = new QPushButton(QStringLiteral("Open activity log…"));
    activity->setObjectName(QStringLiteral("openActivityLog"));
    connect(activity, &QPushButton::clicked, this,
            [this] { m_windows->open(QStringLiteral("activity-log")); });
    auto* history = new QPushButton(QStringLiteral("Version History…"));
    history->setObjectName(QStringLiteral("openVersionHistory"));
    connect(history, &QPushButton::clicked, this,
            [this] { m_windows->open(QStringLiteral("version-history")); });
    m_checkForUpdates = new QPushButton;
    m_checkForUpdates->setObjectName(QStringLiteral("checkForUpdates"));
    connect(m_checkForUpdates, &QPushButton::clicked, this, &SettingsWindow::checkForUpdates);
    // One button a row, as a settings form lists them: the longest label still fits with a
    // larger desktop font.
    for (QPushButton* button : {activity, history, m_checkForUpdates}) {
        auto* row = new QHBoxLayout;
        row->addWidget(button);
        row->addStretch();
        actionsLayout->addLayout(row);
    }
    m_configurationError = new QLabel;
    m_configurationError->setObjectName(QStringLiteral("configurationError"));
    m_configurationError->setWordWrap(true);
    Typography::apply(*m_configurationError, Typography::Style::caption);
    TextColors::apply(*m_configurationError, TextColors::Tone::orange);
    m_configurationError->setMaximumHeight(m_configurationError->fontMetrics().lineSpacing() *
                                           configurationErrorLines);
    actionsLayout->addWidget(m_configurationError);
    layout->addWidget(actions);
    layout->addStretch();
    return tab;
}

QWidget* SettingsWindow::makePrivacyTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("privacy"));
    auto* layout = new QVBoxLayout(tab);

    auto* collect = section(QStringLiteral("Collect"));
    collect->setObjectName(QStringLiteral("collect"));
    auto* collectLayout = new QVBoxLayout(collect);
    m_mode = new QButtonGroup(this);
    collectLayout->addWidget(choice(*m_mode, QStringLiteral("Timing only — no message text"),
                                    static_cast<int>(tern::CollectionMode::metadataOnly),
                                    QStringLiteral("metadataOnly")));
    collectLayout->addWidget(choice(*m_mode, QStringLiteral("Timing and message text"),
                                    static_cast<int>(tern::CollectionMode::withBodies),
                                    QStringLiteral("withBodies")));
    collectLayout->addWidget(explanation(collectExplanation, QStringLiteral("collectExplanation")));
    connect(m_mode, &QButtonGroup::idClicked, this, [this](int id) {
        const auto mode = static_cast<tern::CollectionMode>(id);
        if (mode != m_model->mode()) {
            m_model->setMode(mode);
        }
    });
    layout->addWidget(collect);

    auto* conversations = section(QStringLiteral("Conversations"));
    conversations->setObjectName(QStringLiteral("conversations"));
    auto* conversationsLayout = new QVBoxLayout(conversations);
    m_scope = new QButtonGroup(this);
    conversationsLayout->addWidget(
        choice(*m_scope, QStringLiteral("Only with people my assistant already knows"),
               static_cast<int>(tern::ThreadScope::knownContactsOnly),
               QStringLiteral("knownContactsOnly")));
    conversationsLayout->addWidget(
        choice(*m_scope, QStringLiteral("All conversations, including personal and family"),
               static_cast<int>(tern::ThreadScope::allThreads), QStringLiteral("allThreads")));
    conversationsLayout->addWidget(
        explanation(conversationsExplanation, QStringLiteral("conversationsExplanation")));
    connect(m_scope, &QButtonGroup::idClicked, this, [this](int id) {
        const auto scope = static_cast<tern::ThreadScope>(id);
        if (scope != m_model->scope()) {
            m_model->setScope(scope);
        }
    });
    layout->addWidget(conversations);

    auto* rescan = section();
    auto* rescanLayout = new QVBoxLayout(rescan);
    auto* rescanButton = new QPushButton(QStringLiteral("Re-scan from the beginning"));
    rescanButton->setObjectName(QStringLiteral("rescan"));
    connect(rescanButton, &QPushButton::clicked, this, [this] { m_model->rescanFromBeginning(); });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(rescanButton);
    buttonRow->addStretch();
    rescanLayout->addLayout(buttonRow);
    rescanLayout->addWidget(explanation(rescanExplanation, QStringLiteral("rescanExplanation")));
    // A choice or a rewind that could not be stored says so here; nothing else would.
    m_actionError = new QLabel;
    m_actionError->setObjectName(QStringLiteral("actionError"));
    m_actionError->setWordWrap(true);
    Typography::apply(*m_actionError, Typography::Style::caption);
    TextColors::apply(*m_actionError, TextColors::Tone::orange);
    rescanLayout->addWidget(m_actionError);
    layout->addWidget(rescan);
    layout->addStretch();
    return tab;
}

QSize SettingsWindow::sizeHint() const {
    return minimumSize().expandedTo(designSize);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitTexts();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        fitTexts();
    }
}

void SettingsWindow::showUpdaterState() {
    const UpdaterService& updater = m_model->updater();
    const bool controller = updater.hasController();
    {
        const QSignalBlocker quiet(m_automaticChecks);
        m_automaticChecks->setChecked(controller && updater.automaticallyChecks());
    }
    m_automaticChecks->setEnabled(controller);
    m_checkForUpdates->setText(updater.updateAwaitingAttention()
                                   ? QStringLiteral("Install available update…")
                                   : QStringLiteral("Check for updates…"));
    m_checkForUpdates->setEnabled(controller);
    const std::optional<QString> error = updater.configurationError();
    m_configurationError->setText(error.value_or(QString()));
    m_configurationError->setToolTip(error.value_or(QString()));
    m_configurationError->setVisible(error.has_value());
    fitTexts();
}

void SettingsWindow::showStartAtLogin() {
    const QSignalBlocker quiet(m_startAtLogin);
    m_startAtLogin->setChecked(m_model->startAtLogin());
}

void SettingsWindow::showMode() {
    if (QAbstractButton* button = m_mode->button(static_cast<int>(m_model->mode()))) {
        button->setChecked(true);
    }
}

void SettingsWindow::showScope() {
    if (QAbstractButton* button = m_scope->button(static_cast<int>(m_model->scope()))) {
        button->setChecked(true);
    }
}

void SettingsWindow::showActionError() {
    const std::optional<QString>& error = m_model->lastActionError();
    m_actionError->setText(error.value_or(QString()));
    m_actionError->setVisible(error.has_value());
    fitTexts();
}

void SettingsWindow::startAtLoginToggled(bool on) {
    m_model->setStartAtLogin(on);
    // A choice that could not be stored is not the stored one: show what is.
    showStartAtLogin();
}

void SettingsWindow::checkForUpdates() {
    UpdaterService& updater = m_model->updater();
    if (!updater.hasController()) {
        return;
    }
    updater.setLastCheck(QDateTime::currentDateTimeUtc());
    updater.checkForUpdates();
}

void SettingsWindow::fitTexts() {
    if (!m_tabs || !layout()) {
        return;
    }
    // The design width, or wider when a control that does not wrap (a radio button with a larger
    // desktop font) needs it; then as tall as the tallest tab's wrapped texts need at that width.
    // The window is never smaller than that, so no text is cut off.
    layout()->activate();
    const QMargins margins = layout()->contentsMargins();
    const int width = std::max(designSize.width(), layout()->minimumSize().width());
    const int inner = width - margins.left() - margins.right();
    int needed = 0;
    const QWidget* current = m_tabs->currentWidget();
    if (isVisible() && current && current->width() > 0) {
        // Laid out: the pages' width at the window's narrowest, and what the tab bar and frame
        // take around a page, are known exactly.
        const int pageWidth = current->width() - (this->width() - width);
        int tallest = 0;
        for (int index = 0; index < m_tabs->count(); ++index) {
            const QWidget* page = m_tabs->widget(index);
            tallest = std::max(tallest, page->hasHeightForWidth() ? page->heightForWidth(pageWidth)
                                                                  : page->sizeHint().height());
        }
        needed =
            tallest + (m_tabs->height() - current->height()) + margins.top() + margins.bottom();
    } else {
        // Before the first showing: the tabs' own estimate for their pages, bar and frame.
        needed = (m_tabs->hasHeightForWidth() ? m_tabs->heightForWidth(inner)
                                              : m_tabs->sizeHint().height()) +
                 margins.top() + margins.bottom();
    }
    const QSize minimum(width, std::max(designSize.height(), needed));
    setMinimumSize(minimum);
    if (this->height() < minimum.height() || this->width() < minimum.width()) {
        resize(size().expandedTo(minimum));
    }
}

} // namespace vuvo
