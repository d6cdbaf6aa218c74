#pragma once

#include <QHash>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QScreen;
class QSettings;
class QWidget;

namespace vuvo {

// Opens the application's windows by their identifiers ("activity-log", "version-history", …):
// one instance of each, created on first use, brought forward when opened again, and deleted
// when closed so that a closed window holds no resources. A window opens where it was last closed,
// and whenever the screens change (one added or removed, a panel moved) or a window is activated,
// a window left on no connected screen is moved onto one (WindowRescue).
//
// The positions are kept in a small settings file of their own, not in the app model's store:
// they are view state that changes with every move, nothing below the interface reads them, and
// a lost or unwritable file only costs a window its place.
//
// A main-thread object. The views that open windows know only the identifiers.
class WindowDirector final : public QObject {
    Q_OBJECT

public:
    struct Window {
        QString identifier;
        QString title;
        QSize defaultSize;              // device-independent pixels
        QSize minimumSize;              // device-independent pixels; empty for none
        std::function<QWidget*()> make; // builds the window's content; the director owns it
    };

    // Keeps the positions in defaultPositionsFile().
    explicit WindowDirector(QObject* parent = nullptr);
    // Keeps the positions in an INI file at positionsFile.
    explicit WindowDirector(const QString& positionsFile, QObject* parent = nullptr);
    ~WindowDirector() override;

    // "windows.conf" in the application's folder of the user's configuration
    // ($XDG_CONFIG_HOME/<organisation>/ of the application identifier).
    static QString defaultPositionsFile();

    // Declares a window. Declaring an identifier again replaces its description; an open
    // window of that identifier stays as it is.
    void define(Window window);

    // Shows the window, creating it when it is not open, and brings it in front of other
    // windows. Returns it, or nullptr for an identifier nobody declared.
    QWidget* open(const QString& identifier);

    // The open window of that identifier, or nullptr.
    QWidget* window(const QString& identifier) const;

    // Moves every open window that lies on no connected screen onto the primary one. Runs by
    // itself when the screens change.
    void rescueAll();

    // The position remembered for the identifier's window, if any.
    std::optional<QPoint> rememberedPosition(const QString& identifier) const;

Q_SIGNALS:
    // A window was created and is about to be shown for the first time.
    void windowCreated(const QString& identifier, QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* create(const Window& description);
    void rescue(QWidget& window);
    void remember(const QWidget& window);
    void watch(QScreen* screen);
    void screensChanged();

    QHash<QString, Window> m_descriptions;
    QHash<QString, QPointer<QWidget>> m_open;
    std::unique_ptr<QSettings> m_positions;
};

} // namespace vuvo
