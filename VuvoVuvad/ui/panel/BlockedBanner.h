#pragma once

#include <QWidget>

class QLabel;

namespace vuvo {

// The one thing that keeps collection from running, in the model's words, with a warning sign:
// caption type, orange.
class BlockedBanner final : public QWidget {
    Q_OBJECT

public:
    explicit BlockedBanner(QWidget* parent = nullptr);

    void setReason(const QString& reason);
    QString reason() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    QLabel* m_icon;
    QLabel* m_text;
};

} // namespace vuvo
