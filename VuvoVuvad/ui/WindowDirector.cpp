#include "VuvoVuvad/ui/WindowDirector.h"

#include <QWidget>

namespace vuvo {

WindowDirector::WindowDirector(QObject* parent)
    : QObject(parent) {}

WindowDirector::~WindowDirector() {
    // Windows are top-level widgets without a parent: they go with the director.
    for (const QPointer<QWidget>& open : std::as_const(m_open)) {
        delete open.data();
    }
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
    shown->raise();
    shown->activateWindow();
    return shown;
}

QWidget* WindowDirector::window(const QString& identifier) const {
    return m_open.value(identifier).data();
}

QWidget* WindowDirector::create(const Window& description) {
    QWidget* created = description.make();
    created->setAttribute(Qt::WA_DeleteOnClose);
    created->setWindowTitle(description.title);
    created->setObjectName(description.identifier);
    if (!description.minimumSize.isEmpty()) {
        created->setMinimumSize(description.minimumSize);
    }
    if (!description.defaultSize.isEmpty()) {
        created->resize(description.defaultSize.expandedTo(created->minimumSize()));
    }
    return created;
}

} // namespace vuvo
