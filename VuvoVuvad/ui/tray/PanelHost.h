#pragma once

#include "VuvoVuvad/ui/tray/PopupPlacement.h"

#include <QElapsedTimer>
#include <QFrame>
#include <functional>
#include <optional>

class QVBoxLayout;

namespace vuvo {

// The window the status panel lives in: a frameless popup next to the status icon, which a click
// anywhere else closes, or, where the desktop has no status area, a small ordinary window. The
// panel's content is made once, by the factory, on the first showing, and kept.
//
// A main-thread object.
class PanelHost final : public QFrame {
    Q_OBJECT

public:
    // Makes the panel's content as a child of the given parent.
    using Factory = std::function<QWidget*(QWidget* parent)>;

    enum class Kind { popup, window };

    // `opened` runs each time the panel is shown (the panel's refresh on opening).
    PanelHost(Factory factory, std::function<void()> opened, QWidget* parent = nullptr);
    ~PanelHost() override;

    // Opens the panel as a popup next to the icon (its frame when the tray reports one, else the
    // pointer), inside the available area of the icon's screen.
    void showAsPopup(std::optional<QRect> icon, QPoint pointer);
    // Opens the panel as an ordinary window, or brings it forward when it is open.
    void showAsWindow();

    Kind kind() const noexcept { return m_kind; }
    // The panel's content, once made.
    QWidget* content() const noexcept { return m_content; }
    // Whether the popup closed a moment ago: the click that closed it by landing on the icon
    // must not open it again.
    bool justClosed() const;

    // The screens as the placement sees them.
    static std::vector<PopupPlacement::Screen> screens();

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void ensureContent();
    // The window's size for its content as it is now.
    QSize fittedSize();
    void becomeKind(Kind kind);
    void announceOpened();

    Factory m_factory;
    std::function<void()> m_opened;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    // Where the popup was last opened from.
    struct Anchor {
        std::optional<QRect> icon;
        QPoint pointer;
    };
    std::optional<Anchor> m_anchor;
    Kind m_kind = Kind::popup;
    bool m_placedAsWindow = false;
    QElapsedTimer m_sinceHidden;
};

} // namespace vuvo
