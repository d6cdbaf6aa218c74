#include "VuvoVuvad/ui/panel/DatabasePrompt.h"

#include "VuvoVuvad/ui/panel/FlowLayout.h"
#include "VuvoVuvad/ui/panel/PanelActions.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"
#include "core/support/ISO8601.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vuvo {

namespace {

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A device as a person picks it: its name (or folder) and when it was last backed up.
QString deviceChoice(const tern::BackupDevice& device) {
    QString line = device.name ? QString::fromStdString(*device.name)
                               : QString::fromStdString(device.identifier);
    if (device.lastBackup) {
        const QDateTime when = QDateTime::fromString(
            QString::fromStdString(tern::ISO8601::format(*device.lastBackup)), Qt::ISODate);
        if (when.isValid()) {
            line += QStringLiteral(" \u2014 ") +
                    QLocale().toString(when.toLocalTime().date(), QLocale::ShortFormat);
        }
    }
    if (!device.finished) {
        line += QStringLiteral(" (not finished)");
    }
    return line;
}

// Where a dialog starts: the folder of what is chosen now, else the home folder.
QString startFolder(const AppModel& model) {
    const tern::MessageSource source = model.messageSource();
    if (source.isDefault()) {
        return QDir::homePath();
    }
    // The folder around the chosen file or backup folder.
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(source.path().string())))
        .absolutePath();
}

} // namespace

DatabasePrompt::DatabasePrompt(AppModel& model, QWidget* parent)
    : PromptFrame(parent)
    , m_model(model)
    , m_title(PanelWidgets::boldLabel(Typography::Style::subheadline,
                                      QStringLiteral("databaseTitle"), this))
    , m_body(PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::secondary,
                                 QStringLiteral("databaseExplanation"), this, true))
    , m_devices(new QComboBox(this)) {
    setObjectName(QStringLiteral("databasePrompt"));
    const tern::SourceTexts::DatabaseControls& labels =
        tern::SourceTexts::current().databaseControls();
    m_chooseDevice = PanelWidgets::smallButton(fromView(labels.chooseDevice),
                                               QStringLiteral("chooseDevice"), this);
    m_chooseDatabase = PanelWidgets::smallButton(fromView(labels.chooseDatabase),
                                                 QStringLiteral("chooseDatabase"), this);
    m_chooseBackup = PanelWidgets::smallButton(fromView(labels.chooseBackup),
                                               QStringLiteral("chooseBackup"), this);
    m_recheck =
        PanelWidgets::smallButton(fromView(labels.recheck), QStringLiteral("recheck"), this);
    m_settings = PanelWidgets::smallButton(fromView(labels.settings),
                                           QStringLiteral("openSystemSettings"), this);
    m_devices->setObjectName(QStringLiteral("devices"));
    m_devices->setAccessibleName(QStringLiteral("iPhone to read"));
    Typography::apply(*m_devices, Typography::Style::caption);
    // As wide as its longest entry; the row wraps the button below it when that is too wide.
    m_devices->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    column().addWidget(m_title);
    column().addWidget(m_body);
    auto* deviceRow = new FlowLayout(nullptr, PromptFrame::spacing);
    deviceRow->addWidget(m_devices);
    deviceRow->addWidget(m_chooseDevice);
    column().addLayout(deviceRow);
    auto* buttons = new FlowLayout(nullptr, PromptFrame::spacing);
    for (QPushButton* button : {m_chooseDatabase, m_chooseBackup, m_recheck, m_settings}) {
        buttons->addWidget(button);
    }
    column().addLayout(buttons);

    connect(m_chooseDatabase, &QPushButton::clicked, this, &DatabasePrompt::chooseDatabase);
    connect(m_chooseBackup, &QPushButton::clicked, this, &DatabasePrompt::chooseBackup);
    connect(m_chooseDevice, &QPushButton::clicked, this, &DatabasePrompt::chooseDevice);
    connect(m_recheck, &QPushButton::clicked, this, &DatabasePrompt::recheck);
    connect(m_settings, &QPushButton::clicked, this, &DatabasePrompt::openSettings);
    refresh();
}

tern::SourceTexts::Need DatabasePrompt::textNeed(AppModel::SourceNeed need) {
    using Need = tern::SourceTexts::Need;
    switch (need) {
    case AppModel::SourceNeed::access:
        return Need::access;
    case AppModel::SourceNeed::device:
        return Need::device;
    case AppModel::SourceNeed::unencryptedBackup:
        return Need::unencryptedBackup;
    case AppModel::SourceNeed::finishedBackup:
        return Need::finishedBackup;
    case AppModel::SourceNeed::nothing:
    case AppModel::SourceNeed::source:
        break;
    }
    return Need::source;
}

void DatabasePrompt::refresh() {
    const AppModel::SourceNeed need = m_model.sourceNeed();
    const tern::SourceTexts& texts = tern::SourceTexts::current();
    const tern::SourceTexts::Prompt prompt = texts.databasePrompt(textNeed(need));
    const tern::SourceTexts::DatabaseControls& labels = texts.databaseControls();
    m_title->setText(fromView(prompt.title));
    m_body->setText(fromView(prompt.body));

    // The device choice, with the devices of the folder in the order the folder lists them.
    const bool choosingDevice = need == AppModel::SourceNeed::device;
    if (choosingDevice) {
        const QString picked = m_devices->currentData().toString();
        m_devices->clear();
        for (const tern::BackupDevice& device : m_model.sourceDevices()) {
            m_devices->addItem(deviceChoice(device), QString::fromStdString(device.identifier));
        }
        const int again = m_devices->findData(picked);
        m_devices->setCurrentIndex(again >= 0 ? again : 0);
    }
    const bool showsDevices = choosingDevice && m_devices->count() > 0;
    m_devices->setVisible(showsDevices && !labels.chooseDevice.empty());
    m_chooseDevice->setVisible(showsDevices && !labels.chooseDevice.empty());

    // A backup still being written needs nothing but time; everything else may take another
    // source. A control this platform does not have is not shown at all.
    const bool waiting = need == AppModel::SourceNeed::finishedBackup;
    m_chooseDatabase->setVisible(!waiting && !labels.chooseDatabase.empty());
    m_chooseBackup->setVisible(!waiting && !labels.chooseBackup.empty());
    m_recheck->setVisible(!labels.recheck.empty());
    m_settings->setVisible(!labels.settings.empty() && !labels.settingsLink.empty());
}

void DatabasePrompt::openDialog(QFileDialog* dialog, Choice choice) {
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        delete dialog;
        return;
    }
    // A window of its own, not a child of the panel: the panel may close, or be built anew,
    // while the person looks, and the choice still counts.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_dialog = dialog;
    connect(
        dialog, &QFileDialog::fileSelected, &m_model,
        [prompt = QPointer<DatabasePrompt>(this), model = &m_model, choice](const QString& path) {
            if (path.isEmpty()) {
                return;
            }
            QCoro::Task<ActionResult> action = choice == Choice::databaseFile
                                                   ? model->chooseDatabaseFile(path)
                                                   : model->chooseBackupFolder(path);
            if (prompt) {
                prompt->run(std::move(action));
            } else {
                PanelActions::follow(model, std::move(action), {});
            }
        });
    // open() returns at once: the panel and the scans go on while the person looks.
    dialog->open();
}

void DatabasePrompt::chooseDatabase() {
    auto* dialog =
        new QFileDialog(nullptr, QStringLiteral("Choose a Messages database"), startFolder(m_model),
                        QStringLiteral("Messages databases (chat.db sms.db *.db);;"
                                       "All files (*)"));
    dialog->setObjectName(QStringLiteral("chooseDatabaseDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    openDialog(dialog, Choice::databaseFile);
}

void DatabasePrompt::chooseBackup() {
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Choose an iPhone backup folder"),
                                   startFolder(m_model));
    dialog->setObjectName(QStringLiteral("chooseBackupDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    openDialog(dialog, Choice::backupFolder);
}

void DatabasePrompt::chooseDevice() {
    const QString device = m_devices->currentData().toString();
    if (!device.isEmpty()) {
        run(m_model.chooseBackupDevice(device));
    }
}

void DatabasePrompt::recheck() {
    run(m_model.recheckMessageSource());
}

void DatabasePrompt::openSettings() {
    const QUrl link(fromView(tern::SourceTexts::current().databaseControls().settingsLink),
                    QUrl::StrictMode);
    // An address that does not parse does nothing.
    if (link.isValid() && !link.scheme().isEmpty()) {
        QDesktopServices::openUrl(link);
    }
}

void DatabasePrompt::run(QCoro::Task<ActionResult> action) {
    showError({});
    setBusy(true);
    PanelActions::follow(this, std::move(action), [this](const ActionResult& result) {
        setBusy(false);
        // The blocking notice says why the source cannot be read; the prompt adds only what it
        // does not say.
        const std::optional<QString> shown = m_model.blockedReason();
        showError(result.error && result.error != shown ? *result.error : QString());
    });
}

void DatabasePrompt::setBusy(bool busy) {
    m_running += busy ? 1 : -1;
    for (QPushButton* button : {m_chooseDatabase, m_chooseBackup, m_chooseDevice, m_recheck}) {
        button->setEnabled(m_running == 0);
    }
}

} // namespace vuvo
