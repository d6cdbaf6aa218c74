#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <chrono>
#include <optional>
#include <stop_token>

class QCheckBox;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

namespace vuvo {

class Clock;
class LogEntryModel;
class LogReader;
class LogRowDelegate;
class LogStore;

// The activity window: this run's log, live. A toolbar with the reader's state ("Live" with a
// green dot while it streams, else "Paused"), "Problems only" and "Copy all"; below it the
// entries, newest at the top, or a message when there are none or the log cannot be read.
//
// The window owns its reader: it streams while the window is shown and stops when it is hidden
// or closed, and a window opened again (a new one) starts four hours back. The rows are a
// model/view list, so only the rows in sight are painted.
//
// Main thread only. The store and the clock must outlive the window.
class ActivityWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize minimumWindowSize{620, 380};
    static constexpr QSize defaultWindowSize{720, 460};
    // How long the copy button says "Copied".
    static constexpr std::chrono::seconds copiedFor{2};
    // The status dot's diameter, in device-independent pixels.
    static constexpr int dotDiameter = 7;

    ActivityWindow(const LogStore& store, Clock& clock, QWidget* parent = nullptr);
    ~ActivityWindow() override;

    LogReader& reader() noexcept { return *m_reader; }
    bool copied() const noexcept { return m_copied; }

    QSize sizeHint() const override;

    // Puts the reader's plain text on the clipboard and says "Copied" for a while.
    void copyAll();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    static QCoro::Task<void> clearCopiedLater(QPointer<ActivityWindow> self, Clock* clock,
                                              std::stop_token stop);
    QWidget* makeToolbar();
    QWidget* makeMessagePage();
    void showStreaming();
    void showEntries();
    void showCopied();
    void setCopied(bool copied);
    void copySelection();

    Clock* m_clock;
    LogReader* m_reader;
    LogEntryModel* m_model;
    LogRowDelegate* m_delegate = nullptr;
    QLabel* m_dot = nullptr;
    QLabel* m_status = nullptr;
    QCheckBox* m_problemsOnly = nullptr;
    QPushButton* m_copy = nullptr;
    QStackedWidget* m_content = nullptr;
    QListView* m_list = nullptr;
    QLabel* m_messageSymbol = nullptr;
    QLabel* m_messageText = nullptr;
    bool m_copied = false;
    // Stops the wait that ends "Copied"; a second copy starts a fresh wait.
    std::optional<std::stop_source> m_copiedWait;
};

} // namespace vuvo
