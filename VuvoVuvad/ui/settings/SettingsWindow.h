#pragma once

#include <QSize>
#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace vuvo {

class AppModel;
class WindowDirector;

// The settings window: a "General" tab (start at login, automatic update checks, the version and
// build, and the buttons to the activity log, the version history and the update check) and a
// "Privacy" tab (what is collected, which conversations, and the re-scan).
//
// A view over the app model and its updater: every control reads their state and calls their
// actions, and follows their change signals. Nothing here starts a scan; the scan loop picks a
// changed choice (or a rewound cursor) up at its next iteration.
//
// Main thread only. The model and the director must outlive the window.
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    // The size the window is meant to have; it grows past it only where the desktop's fonts need
    // more room for the texts.
    static constexpr QSize designSize{460, 320};

    SettingsWindow(AppModel& model, WindowDirector& windows, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* makeGeneralTab();
    QWidget* makePrivacyTab();
    void showUpdaterState();
    void showStartAtLogin();
    void showMode();
    void showScope();
    void showActionError();
    void startAtLoginToggled(bool on);
    void checkForUpdates();
    void fitTexts();

    AppModel* m_model;
    WindowDirector* m_windows;
    QTabWidget* m_tabs = nullptr;
    QCheckBox* m_startAtLogin = nullptr;
    QCheckBox* m_automaticChecks = nullptr;
    QPushButton* m_checkForUpdates = nullptr;
    QLabel* m_configurationError = nullptr;
    QButtonGroup* m_mode = nullptr;
    QButtonGroup* m_scope = nullptr;
    QLabel* m_actionError = nullptr;
};

} // namespace vuvo
