#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <functional>

class QWidget;

namespace vuvo {

// Opens the application's windows by their identifiers ("activity-log", "version-history", …):
// one instance of each, created on first use, brought forward when opened again, and deleted
// when closed so that a closed window holds no resources.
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

    explicit WindowDirector(QObject* parent = nullptr);
    ~WindowDirector() override;

    // Declares a window. Declaring an identifier again replaces its description; an open
    // window of that identifier stays as it is.
    void define(Window window);

    // Shows the window, creating it when it is not open, and brings it in front of other
    // windows. Returns it, or nullptr for an identifier nobody declared.
    QWidget* open(const QString& identifier);

    // The open window of that identifier, or nullptr.
    QWidget* window(const QString& identifier) const;

Q_SIGNALS:
    // A window was created and is about to be shown for the first time.
    void windowCreated(const QString& identifier, QWidget* window);

private:
    QWidget* create(const Window& description);

    QHash<QString, Window> m_descriptions;
    QHash<QString, QPointer<QWidget>> m_open;
};

} // namespace vuvo
