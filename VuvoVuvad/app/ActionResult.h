#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace vuvo {

// What one user action came to, in words for whoever asked: what it did, and why it did not do
// what was asked when it did not. The command line prints it; a window shows the error.
struct ActionResult {
    // Finished sentences about what the action did, in the order they happened.
    QStringList notes;
    // Why the action did not do what was asked; none when it did.
    std::optional<QString> error;

    bool succeeded() const noexcept { return !error.has_value(); }

    static ActionResult note(QString text) { return ActionResult{{std::move(text)}, std::nullopt}; }
    static ActionResult failure(QString text) { return ActionResult{{}, std::move(text)}; }

    bool operator==(const ActionResult&) const = default;
};

} // namespace vuvo
