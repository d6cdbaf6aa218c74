#include "VuvoVuvad/ui/activity/LogRowDelegate.h"

#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/activity/LogEntryModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextLayout>

namespace vuvo {

namespace {

constexpr int horizontalPadding = 8;
constexpr int columnGap = 10;
constexpr int verticalPadding = 3;

QTextOption wrapping() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Lays the text out in lines of at most `width`; answers the height they take.
qreal layOut(QTextLayout& layout, int width) {
    layout.setTextOption(wrapping());
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

QString timeText(const QModelIndex& index) {
    return index.data(LogEntryModel::dateRole)
        .toDateTime()
        .toLocalTime()
        .toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

LogRowDelegate::LogRowDelegate(QAbstractItemView& view, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_view(&view) {
    refresh();
}

void LogRowDelegate::refresh() {
    m_messageFont = Typography::font(Typography::Style::body);
    m_detailFont = Typography::font(Typography::Style::callout);
    m_timeWidth = QFontMetrics(m_detailFont).horizontalAdvance(QStringLiteral("00:00:00")) + 1;
    m_heights.clear();
    m_measuredWidth = -1;
}

void LogRowDelegate::fitCategories(const QStringList& categories) {
    const QFontMetrics metrics(m_detailFont);
    int widest = minimumCategoryWidth;
    for (const QString& category : categories) {
        widest = std::max(widest, metrics.horizontalAdvance(category) + 1);
    }
    if (widest != m_categoryWidth) {
        m_categoryWidth = widest;
        m_heights.clear();
    }
}

int LogRowDelegate::messageWidth(int rowWidth) const {
    return std::max(40, rowWidth - 2 * horizontalPadding - m_timeWidth - m_categoryWidth -
                            2 * columnGap);
}

QRect LogRowDelegate::messageRect(const QRect& row) const {
    const int left =
        row.left() + horizontalPadding + m_timeWidth + columnGap + m_categoryWidth + columnGap;
    return QRect(left, row.top() + verticalPadding, messageWidth(row.width()),
                 row.height() - 2 * verticalPadding);
}

int LogRowDelegate::messageHeight(const QString& text, int width) const {
    QTextLayout layout(text, m_messageFont);
    return static_cast<int>(std::ceil(layOut(layout, width)));
}

void LogRowDelegate::drawMessage(QPainter& painter, const QString& text, const QRect& rect) const {
    QTextLayout layout(text, m_messageFont);
    layOut(layout, rect.width());
    layout.draw(&painter, rect.topLeft());
}

void LogRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QRect row = option.rect;
    const int top = row.top() + verticalPadding;
    const int lineHeight = QFontMetrics(m_detailFont).height();
    // The time and the category share the message's first line.
    const int detailTop = top + (QFontMetrics(m_messageFont).height() - lineHeight) / 2;

    painter->save();
    painter->setFont(m_detailFont);
    painter->setPen(selected ? primary : TextColors::color(TextColors::Tone::secondary, palette));
    int left = row.left() + horizontalPadding;
    painter->drawText(QRect(left, detailTop, m_timeWidth, lineHeight), Qt::AlignLeft,
                      timeText(index));
    left += m_timeWidth + columnGap;
    painter->setPen(selected ? primary : TextColors::color(TextColors::Tone::tertiary, palette));
    painter->drawText(QRect(left, detailTop, m_categoryWidth, lineHeight), Qt::AlignLeft,
                      index.data(LogEntryModel::categoryRole).toString());

    const bool problem = index.data(LogEntryModel::isProblemRole).toBool();
    painter->setPen(problem && !selected ? TextColors::color(TextColors::Tone::red, palette)
                                         : primary);
    drawMessage(*painter, index.data(Qt::DisplayRole).toString(), messageRect(row));
    painter->restore();
}

QSize LogRowDelegate::sizeHint(const QStyleOptionViewItem& /*option*/,
                               const QModelIndex& index) const {
    const int rowWidth = m_view->viewport()->width();
    if (rowWidth != m_measuredWidth) {
        m_heights.clear();
        m_measuredWidth = rowWidth;
    }
    const QUuid id = index.data(LogEntryModel::idRole).toUuid();
    auto known = m_heights.constFind(id);
    if (known == m_heights.constEnd()) {
        const int height =
            std::max(QFontMetrics(m_messageFont).height(),
                     messageHeight(index.data(Qt::DisplayRole).toString(), messageWidth(rowWidth)));
        known = m_heights.insert(id, height + 2 * verticalPadding);
    }
    return QSize(rowWidth, *known);
}

QWidget* LogRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                      const QModelIndex& /*index*/) const {
    auto* editor = new QPlainTextEdit(parent);
    editor->setObjectName(QStringLiteral("messageText"));
    editor->setReadOnly(true);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setFont(m_messageFont);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    editor->document()->setDocumentMargin(0);
    return editor;
}

void LogRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* text = qobject_cast<QPlainTextEdit*>(editor)) {
        text->setPlainText(index.data(Qt::DisplayRole).toString());
        text->selectAll();
    }
}

void LogRowDelegate::setModelData(QWidget* /*editor*/, QAbstractItemModel* /*model*/,
                                  const QModelIndex& /*index*/) const {
    // Read-only: the log is never written from here.
}

void LogRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                          const QModelIndex& /*index*/) const {
    editor->setGeometry(messageRect(option.rect));
}

} // namespace vuvo
