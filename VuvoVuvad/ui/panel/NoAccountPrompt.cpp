#include "VuvoVuvad/ui/panel/NoAccountPrompt.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vuvo {

NoAccountPrompt::NoAccountPrompt(AppModel& model, QWidget* parent)
    : PromptFrame(parent)
    , m_model(model)
    , m_open(PanelWidgets::smallButton(QStringLiteral("Open ") + host(model.webBaseURL()),
                                       QStringLiteral("openAccountPage"), this)) {
    setObjectName(QStringLiteral("noAccountPrompt"));
    QLabel* title = PanelWidgets::boldLabel(Typography::Style::subheadline,
                                            QStringLiteral("noAccountTitle"), this);
    title->setText(QStringLiteral("No account yet"));
    QLabel* body = PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::secondary,
                                       QStringLiteral("noAccountExplanation"), this, true);
    body->setText(QStringLiteral("That sign-in has no ") + Configuration::displayName() +
                  QStringLiteral(" account. Create one on the website, then sign in here."));
    column().addWidget(title);
    column().addWidget(body);
    column().addWidget(m_open, 0, Qt::AlignLeft);
    connect(m_open, &QPushButton::clicked, this, [this] {
        const ActionResult result = m_model.openAccountPage();
        showError(result.error.value_or(QString()));
    });
}

QString NoAccountPrompt::host(const QString& webBaseURL) {
    QString host = webBaseURL;
    host.remove(QStringLiteral("https://"));
    host.remove(QStringLiteral("http://"));
    return host;
}

} // namespace vuvo
