#pragma once

#include <QFont>
#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace vuvo {

class AppModel;
class BlockedBanner;
class BusyIndicator;
class CardWallPrompt;
class ClampedLabel;
class ContactsPrompt;
class DatabasePrompt;
class ElidedLabel;
class NoAccountPrompt;
class PromptFrame;
class VersionButton;
class WindowDirector;

// What the status icon opens: the agent's name and whether it scans, the one thing that blocks
// collection with the prompts that help to fix it, how much was scanned in the last day, the
// account, and the ways to the other windows and out. Everything shown comes from the model and
// is redrawn when the model announces a change; the panel keeps nothing of its own but the
// version button's hover.
//
// A main-thread widget; the model and the window director outlive it.
class PanelView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 340;
    static constexpr int inset = 14;
    static constexpr int itemSpacing = 12;

    PanelView(AppModel& model, WindowDirector& windows, QWidget* parent = nullptr);
    ~PanelView() override;

public Q_SLOTS:
    // The panel is being shown: the source is probed again, then a card wall is looked at.
    void opened();

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildHeader();
    void buildNotices();
    void buildActivity();
    void buildControls();

    // The model announces each change of each service on its own, several for one scan batch;
    // the panel reads the model once for all that arrive in one turn of the event loop.
    void scheduleRefresh();
    void refresh();
    void refreshNotice();
    void refreshActivity();
    void refreshAccount();

    void signIn();
    void dismissAccountNotice();
    void signOut();
    void openWindow(const QString& identifier, const QString& what);
    void quit();
    void showActionError(const QString& error);

    AppModel& m_model;
    WindowDirector& m_windows;
    QVBoxLayout* m_layout;
    bool m_refreshScheduled = false;

    QLabel* m_title = nullptr;
    BusyIndicator* m_busy = nullptr;
    CardWallPrompt* m_cardWall = nullptr;
    BlockedBanner* m_banner = nullptr;
    DatabasePrompt* m_database = nullptr;
    ContactsPrompt* m_contacts = nullptr;

    QLabel* m_scanCount = nullptr;
    // The count in callout type; "No scans yet." in caption type.
    QFont m_countFont;
    QFont m_noCountFont;
    QLabel* m_historyProgress = nullptr;
    ClampedLabel* m_scanError = nullptr;

    QWidget* m_account = nullptr;
    ElidedLabel* m_handle = nullptr;
    ElidedLabel* m_email = nullptr;
    QToolButton* m_signOut = nullptr;
    QPushButton* m_signIn = nullptr;
    PromptFrame* m_accountNotice = nullptr;
    QLabel* m_accountNoticeText = nullptr;
    NoAccountPrompt* m_noAccount = nullptr;
    ClampedLabel* m_signInError = nullptr;
    ClampedLabel* m_actionError = nullptr;

    VersionButton* m_version = nullptr;
    QToolButton* m_settings = nullptr;
    QToolButton* m_quit = nullptr;
};

} // namespace vuvo
