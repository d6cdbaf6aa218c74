#pragma once

#include "VuvoVuvad/ui/panel/PromptFrame.h"

class QLabel;
class QPushButton;

namespace vuvo {

class AppModel;

// Shown when the sign-in found no account for that identity: where to make one.
class NoAccountPrompt final : public PromptFrame {
    Q_OBJECT

public:
    explicit NoAccountPrompt(AppModel& model, QWidget* parent = nullptr);

    // The web site's address as a person reads it: without "https://" and "http://".
    static QString host(const QString& webBaseURL);

private:
    AppModel& m_model;
    QPushButton* m_open;
};

} // namespace vuvo
