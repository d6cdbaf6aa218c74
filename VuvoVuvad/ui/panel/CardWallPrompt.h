#pragma once

#include "VuvoVuvad/ui/panel/PromptFrame.h"
#include "core/account/CardWall.h"

class QLabel;
class QPushButton;

namespace vuvo {

class AppModel;

// Shown while the account is behind the billing wall and the user is signed in: collection is
// paused, why, and the way to the billing page.
class CardWallPrompt final : public PromptFrame {
    Q_OBJECT

public:
    explicit CardWallPrompt(AppModel& model, QWidget* parent = nullptr);

    void setWall(const tern::CardWall& wall);

    // Why collection is paused, for the wall's reason; `displayName` names the agent.
    static QString explanation(const tern::CardWall::Reason& reason, const QString& displayName);

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    AppModel& m_model;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_explanation;
    QPushButton* m_billing;
};

} // namespace vuvo
