#include "VuvoVuvad/ui/WindowDirector.h"

#include "VuvoVuvad/ui/WindowRescue.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace vuvo {

namespace {

QString positionKey(const QString& identifier) {
    return identifier + QStringLiteral("/position");
}

// The available geometry of every connected screen, the primary one first.
QList<QRect> availableScreens() {
    QList<QRect> screens;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) {
        screens.append(primary->availableGeometry());
    }
    const QList<QScreen*> all = QGuiApplication::screens();
    for (QScreen* screen : all) {
        if (screen != primary) {
            screens.append(screen->availableGeometry());
        }
    }
    return screens;
}

} // namespace

WindowDirector::WindowDirector(QObject* parent)
    : WindowDirector(defaultPositionsFile(), parent) {}

WindowDirector::WindowDirector(const QString& positionsFile, QObject* parent)
    : QObject(parent)
    , m_positions(std::make_unique<QSettings>(positionsFile, QSettings::IniFormat)) {
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
            watch(screen);
            screensChanged();
        });
        connect(application, &QGuiApplication::screenRemoved, this,
                [this](QScreen*) { screensChanged(); });
        connect(application, &QGuiApplication::primaryScreenChanged, this,
                [this](QScreen*) { screensChanged(); });
        const QList<QScreen*> screens = QGuiApplication::screens();
        for (QScreen* screen : screens) {
            watch(screen);
        }
    }
}

WindowDirector::~WindowDirector() {
    // Windows are top-level widgets without a parent: they go with the director, and keep their
    // place for the next run.
    for (const QPointer<QWidget>& open : std::as_const(m_open)) {
        if (open) {
            open->removeEventFilter(this);
            remember(*open);
            delete open.data();
        }
    }
    m_positions->sync();
}

QString WindowDirector::defaultPositionsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/vuvovuvad/windows.conf");
}

void WindowDirector::define(Window window) {
    const QString identifier = window.identifier;
    m_descriptions.insert(identifier, std::move(window));
}

QWidget* WindowDirector::open(const QString& identifier) {
    QWidget* shown = window(identifier);
    if (!shown) {
        const auto description = m_descriptions.constFind(identifier);
        if (description == m_descriptions.constEnd()) {
            return nullptr;
        }
        shown = create(*description);
        m_open.insert(identifier, shown);
        Q_EMIT windowCreated(identifier, shown);
    }
    shown->show();
    if (shown->isMinimized()) {
        shown->showNormal();
    }
    rescue(*shown);
    shown->raise();
    shown->activateWindow();
    return shown;
}

QWidget* WindowDirector::window(const QString& identifier) const {
    return m_open.value(identifier).data();
}

void WindowDirector::rescueAll() {
    for (const QPointer<QWidget>& open : std::as_const(m_open)) {
        if (open && open->isVisible()) {
            rescue(*open);
        }
    }
}

std::optional<QPoint> WindowDirector::rememberedPosition(const QString& identifier) const {
    const QVariant stored = m_positions->value(positionKey(identifier));
    if (!stored.canConvert<QPoint>() || stored.isNull()) {
        return std::nullopt;
    }
    return stored.toPoint();
}

bool WindowDirector::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QWidget*>(watched);
    if (window && window->isWindow()) {
        switch (event->type()) {
        case QEvent::Close:
        case QEvent::Hide:
            remember(*window);
            break;
        case QEvent::WindowActivate:
            // A window that comes forward must be where the person can see it.
            rescue(*window);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

QWidget* WindowDirector::create(const Window& description) {
    QWidget* created = description.make();
    created->setAttribute(Qt::WA_DeleteOnClose);
    created->setWindowTitle(description.title);
    created->setObjectName(description.identifier);
    // A window whose texts need more room than the declared minimum (a larger desktop font)
    // keeps the room it asked for.
    if (!description.minimumSize.isEmpty()) {
        created->setMinimumSize(description.minimumSize.expandedTo(created->minimumSize()));
    }
    if (!description.defaultSize.isEmpty()) {
        created->resize(description.defaultSize.expandedTo(created->minimumSize()));
    }
    if (const std::optional<QPoint> position = rememberedPosition(description.identifier)) {
        created->move(*position);
    }
    created->installEventFilter(this);
    return created;
}

void WindowDirector::rescue(QWidget& window) {
    if (const std::optional<QRect> frame =
            WindowRescue::rescued(window.frameGeometry(), availableScreens())) {
        window.move(frame->topLeft());
    }
}

void WindowDirector::remember(const QWidget& window) {
    if (window.objectName().isEmpty()) {
        return;
    }
    m_positions->setValue(positionKey(window.objectName()), window.pos());
}

void WindowDirector::watch(QScreen* screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { screensChanged(); });
}

void WindowDirector::screensChanged() {
    // Queued: while a screen is being removed it is still in the list of screens.
    QMetaObject::invokeMethod(this, &WindowDirector::rescueAll, Qt::QueuedConnection);
}

} // namespace vuvo
