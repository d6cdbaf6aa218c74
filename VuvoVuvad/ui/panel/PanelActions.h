#pragma once

#include "VuvoVuvad/app/ActionResult.h"

#include <QCoro/QCoroTask>
#include <functional>

class QObject;

namespace vuvo::PanelActions {

// Lets a user action run on without holding up the caller (a button's click) and hands what it
// came to to `done`, on the main thread, while `context` still exists. An action does not throw;
// should one do so anyway, its error is handed on as a failure, never raised.
void follow(QObject* context, QCoro::Task<ActionResult> action,
            std::function<void(const ActionResult&)> done);

// The same for work without an answer (the panel's opening refresh); a failure is dropped, as
// the state it leaves shows it.
void follow(QCoro::Task<void> work);

} // namespace vuvo::PanelActions
