#include "VuvoVuvad/ui/history/VersionHistoryWindow.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/Symbols.h"
#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/VersionText.h"
#include "VuvoVuvad/ui/history/Badge.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vuvo {

namespace {

// The width every change label badge has at least, so the texts beside them line up.
constexpr int labelBadgeWidth = 46;
constexpr int messageSymbolSize = 36;
constexpr int labelInset = 4;

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* label(const QString& text, Typography::Style style, const QString& name) {
    auto* result = new QLabel(text);
    result->setObjectName(name);
    Typography::apply(*result, style);
    return result;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

} // namespace

VersionHistoryWindow::VersionHistoryWindow(tern::VersionHistory history, QWidget* parent)
    : QWidget(parent)
    , m_history(std::move(history)) {
    setMinimumSize(minimumWindowSize);
    const QFontMetrics metrics(labelFont());
    m_labelWidth = labelBadgeWidth;
    for (const tern::VersionHistory::Release& release : m_history.releases) {
        for (const tern::VersionHistory::Change& change : release.changes) {
            m_labelWidth =
                std::max(m_labelWidth, metrics.horizontalAdvance(fromUtf8(change.label).toUpper()) +
                                           2 * labelInset);
        }
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addWidget(m_history.releases.empty() ? makeEmptyMessage() : makeReleases(), 1);
}

QSize VersionHistoryWindow::sizeHint() const {
    return defaultWindowSize.expandedTo(minimumSize());
}

VersionHistoryWindow::LabelTone VersionHistoryWindow::toneOf(const QString& label) {
    if (label == QStringLiteral("New")) {
        return LabelTone::green;
    }
    if (label == QStringLiteral("Better")) {
        return LabelTone::blue;
    }
    return LabelTone::orange;
}

QFont VersionHistoryWindow::labelFont() const {
    QFont font = Typography::font(Typography::Style::caption2);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    return font;
}

QWidget* VersionHistoryWindow::makeHeader() const {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 16, 12);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(
        label(Configuration::displayName(), Typography::Style::headline, QStringLiteral("name")));
    auto* version = label(QStringLiteral("Version ") + VersionText::versionAndBuild(),
                          Typography::Style::caption, QStringLiteral("version"));
    TextColors::apply(*version, TextColors::Tone::secondary);
    names->addWidget(version);
    row->addLayout(names);
    row->addStretch();
    auto* revision = new QLabel(Configuration::sourceRevision());
    revision->setObjectName(QStringLiteral("sourceRevision"));
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The smallest caption's size, in whichever unit the desktop gives its font.
    const QFont small = Typography::font(Typography::Style::caption2);
    if (small.pixelSize() > 0) {
        monospaced.setPixelSize(small.pixelSize());
    } else {
        monospaced.setPointSizeF(small.pointSizeF());
    }
    revision->setFont(monospaced);
    TextColors::apply(*revision, TextColors::Tone::tertiary);
    revision->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(revision, 0, Qt::AlignVCenter);
    return header;
}

QWidget* VersionHistoryWindow::makeReleases() const {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("releases"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(18);
    for (const tern::VersionHistory::Release& release : m_history.releases) {
        column->addWidget(makeSection(release));
    }
    column->addStretch();
    scroll->setWidget(content);
    return scroll;
}

QWidget* VersionHistoryWindow::makeEmptyMessage() const {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("empty"));
    auto* column = new QVBoxLayout(page);
    column->addStretch();
    auto* symbol = new QLabel;
    symbol->setObjectName(QStringLiteral("emptySymbol"));
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(Symbols::pixmap(Symbols::Symbol::clockArrow, messageSymbolSize,
                                      TextColors::color(TextColors::Tone::tertiary, palette()),
                                      devicePixelRatioF()));
    column->addWidget(symbol);
    column->addSpacing(8);
    auto* text = new QLabel(QStringLiteral("No version history in this build."));
    text->setObjectName(QStringLiteral("emptyText"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    TextColors::apply(*text, TextColors::Tone::secondary);
    column->addWidget(text);
    column->addStretch();
    return page;
}

QWidget* VersionHistoryWindow::makeSection(const tern::VersionHistory::Release& release) const {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("release"));
    const QString version = fromUtf8(release.version);
    section->setProperty("version", version);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    auto* versionLabel =
        label(version, Typography::Style::subheadline, QStringLiteral("releaseVersion"));
    QFont bold = versionLabel->font();
    bold.setBold(true);
    versionLabel->setFont(bold);
    versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    heading->addWidget(versionLabel, 0, Qt::AlignBaseline);
    if (!release.date.empty()) {
        auto* date = label(fromUtf8(release.date), Typography::Style::caption,
                           QStringLiteral("releaseDate"));
        TextColors::apply(*date, TextColors::Tone::secondary);
        heading->addWidget(date, 0, Qt::AlignBaseline);
    }
    if (version == VersionText::version()) {
        Badge::Look look;
        look.text = TextColors::color(TextColors::Tone::secondary, palette());
        look.background = TextColors::color(TextColors::Tone::quaternary, palette());
        look.insets = QMargins(6, 2, 6, 2);
        look.cornerRadius = 5;
        auto* installed = new Badge(QStringLiteral("installed"),
                                    Typography::font(Typography::Style::caption2), look);
        installed->setObjectName(QStringLiteral("installed"));
        heading->addWidget(installed, 0, Qt::AlignVCenter);
    }
    heading->addStretch();
    column->addLayout(heading);

    if (release.changes.empty()) {
        auto* maintenance = label(QStringLiteral("Maintenance release."),
                                  Typography::Style::callout, QStringLiteral("maintenance"));
        TextColors::apply(*maintenance, TextColors::Tone::secondary);
        column->addWidget(maintenance);
    }
    for (const tern::VersionHistory::Change& change : release.changes) {
        column->addWidget(makeChangeRow(change));
    }
    return section;
}

QWidget* VersionHistoryWindow::makeChangeRow(const tern::VersionHistory::Change& change) const {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("change"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    const QString labelText = fromUtf8(change.label);
    QColor tint;
    switch (toneOf(labelText)) {
    case LabelTone::green:
        tint = TextColors::color(TextColors::Tone::green, palette());
        break;
    case LabelTone::blue:
        tint = TextColors::color(TextColors::Tone::blue, palette());
        break;
    case LabelTone::orange:
        tint = TextColors::color(TextColors::Tone::orange, palette());
        break;
    }
    Badge::Look look;
    look.text = tint;
    look.background = withAlpha(tint, 0.14);
    look.insets = QMargins(labelInset, 2, labelInset, 2);
    look.minimumWidth = m_labelWidth;
    look.cornerRadius = 4;
    auto* badge = new Badge(labelText.toUpper(), labelFont(), look);
    badge->setObjectName(QStringLiteral("label"));
    badge->setProperty("tone", static_cast<int>(toneOf(labelText)));
    layout->addWidget(badge, 0, Qt::AlignTop);

    auto* text =
        label(fromUtf8(change.text), Typography::Style::callout, QStringLiteral("changeText"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text, 1);
    return row;
}

} // namespace vuvo
