#pragma once

#include <QFrame>

class QVBoxLayout;

namespace vuvo {

class ClampedLabel;

// What every prompt of the status panel looks like: a column of items 6 px apart, 8 px inside a
// faintly tinted rounded rectangle, and a place under them for the error of the prompt's last
// action.
class PromptFrame : public QFrame {
    Q_OBJECT

public:
    explicit PromptFrame(QWidget* parent = nullptr);

    static constexpr int spacing = 6;
    static constexpr int inset = 8;
    static constexpr int cornerRadius = 6;

    // What the prompt's last action came to when it failed; empty hides it.
    void showError(const QString& error);
    // Adds an item below the others (above the error).
    void addItem(QWidget* item, Qt::Alignment alignment = {});

protected:
    QVBoxLayout& column() const { return *m_column; }
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_column;
    ClampedLabel* m_error;
};

} // namespace vuvo
