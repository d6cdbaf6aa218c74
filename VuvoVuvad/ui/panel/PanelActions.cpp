#include "VuvoVuvad/ui/panel/PanelActions.h"

#include "VuvoVuvad/runtime/ErrorDescription.h"

#include <QObject>
#include <QPointer>
#include <exception>

namespace vuvo::PanelActions {

namespace {

// Parameters by value: the coroutine outlives the call that started it.
QCoro::Task<void> awaitAction(QPointer<QObject> context, QCoro::Task<ActionResult> action,
                              std::function<void(const ActionResult&)> done) {
    ActionResult result;
    try {
        result = co_await std::move(action);
    } catch (const std::exception& error) {
        result = ActionResult::failure(describe(error));
    } catch (...) {
        result = ActionResult::failure(QStringLiteral("The action failed."));
    }
    if (context && done) {
        done(result);
    }
}

QCoro::Task<void> awaitWork(QCoro::Task<void> work) {
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

} // namespace

void follow(QObject* context, QCoro::Task<ActionResult> action,
            std::function<void(const ActionResult&)> done) {
    // The task finishes, and frees itself, without anybody holding it.
    awaitAction(QPointer<QObject>(context), std::move(action), std::move(done));
}

void follow(QCoro::Task<void> work) {
    awaitWork(std::move(work));
}

} // namespace vuvo::PanelActions
