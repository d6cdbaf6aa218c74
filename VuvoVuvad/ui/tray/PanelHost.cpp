#include "VuvoVuvad/ui/tray/PanelHost.h"

#include "VuvoVuvad/config/Configuration.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace vuvo {

namespace {

// A click on the icon closes an open popup before the icon hears of it; an activation this soon
// after is that same click.
constexpr qint64 closingClickMs = 300;

constexpr Qt::WindowFlags popupWindowFlags = Qt::Popup | Qt::FramelessWindowHint;
constexpr Qt::WindowFlags ordinaryWindowFlags =
    Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
    Qt::WindowCloseButtonHint;

} // namespace

PanelHost::PanelHost(Factory factory, std::function<void()> opened, QWidget* parent)
    : QFrame(parent, popupWindowFlags)
    , m_factory(std::move(factory))
    , m_opened(std::move(opened))
    , m_layout(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("statusPanel"));
    setWindowTitle(Configuration::displayName());
    setFrameShape(QFrame::StyledPanel);
    m_layout->setContentsMargins(1, 1, 1, 1);
    // The window's size follows the panel's content as it grows and shrinks.
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
}

PanelHost::~PanelHost() = default;

std::vector<PopupPlacement::Screen> PanelHost::screens() {
    std::vector<PopupPlacement::Screen> result;
    for (const QScreen* screen : QGuiApplication::screens()) {
        result.push_back({screen->geometry(), screen->availableGeometry()});
    }
    return result;
}

void PanelHost::showAsPopup(std::optional<QRect> icon, QPoint pointer) {
    becomeKind(Kind::popup);
    ensureContent();
    m_anchor = Anchor{icon, pointer};
    setGeometry(PopupPlacement::place(fittedSize(), icon, pointer, screens()));
    show();
    raise();
    activateWindow();
    announceOpened();
}

void PanelHost::showAsWindow() {
    becomeKind(Kind::window);
    ensureContent();
    if (!m_placedAsWindow) {
        // Centred on the primary screen the first time; where the person left it afterwards.
        const QSize size = fittedSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size);
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        m_placedAsWindow = true;
    }
    showNormal();
    raise();
    activateWindow();
    announceOpened();
}

bool PanelHost::justClosed() const {
    return m_kind == Kind::popup && m_sinceHidden.isValid() &&
           m_sinceHidden.elapsed() < closingClickMs;
}

void PanelHost::hideEvent(QHideEvent* event) {
    m_sinceHidden.start();
    QFrame::hideEvent(event);
}

void PanelHost::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // The content grew or shrank while the popup was open: it stays next to the icon and on
    // the screen.
    if (m_kind == Kind::popup && isVisible() && m_anchor) {
        const QRect frame =
            PopupPlacement::place(size(), m_anchor->icon, m_anchor->pointer, screens());
        if (frame.topLeft() != pos()) {
            move(frame.topLeft());
        }
    }
}

void PanelHost::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && m_kind == Kind::popup) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

QSize PanelHost::fittedSize() {
    // The layout fixes the window's size to its content's, once it has been laid out.
    m_layout->activate();
    adjustSize();
    return size();
}

void PanelHost::ensureContent() {
    if (m_content || !m_factory) {
        return;
    }
    m_content = m_factory(this);
    if (m_content) {
        m_layout->addWidget(m_content);
    }
}

void PanelHost::becomeKind(Kind kind) {
    if (kind == m_kind) {
        return;
    }
    // Changing the flags makes a new native window; the old one goes away hidden.
    hide();
    m_kind = kind;
    setWindowFlags(kind == Kind::popup ? popupWindowFlags : ordinaryWindowFlags);
    setFrameShape(kind == Kind::popup ? QFrame::StyledPanel : QFrame::NoFrame);
}

void PanelHost::announceOpened() {
    if (m_opened) {
        m_opened();
    }
}

} // namespace vuvo
