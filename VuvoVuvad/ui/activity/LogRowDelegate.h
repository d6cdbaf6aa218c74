#pragma once

#include <QFont>
#include <QHash>
#include <QStyledItemDelegate>
#include <QUuid>

class QAbstractItemView;
class QTextLayout;

namespace vuvo {

// Paints one activity row: the entry's time, its category in a column of its own and its message,
// which wraps (at word boundaries, anywhere in a word too long for the line) instead of being cut.
// Row heights are measured at the view's width and kept until the width changes, so scrolling
// through 2,000 rows measures each once. A double click opens the message read-only, for its
// text to be selected.
class LogRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    // The narrowest category column, in device-independent pixels.
    static constexpr int minimumCategoryWidth = 66;

    explicit LogRowDelegate(QAbstractItemView& view, QObject* parent = nullptr);

    // The category column's width for these categories: the widest of them, at least the minimum.
    void fitCategories(const QStringList& categories);
    int categoryWidth() const noexcept { return m_categoryWidth; }

    // The rectangle of the message within a row.
    QRect messageRect(const QRect& row) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // Forgets the measured heights (the fonts or the palette changed).
    void refresh();

private:
    int messageWidth(int rowWidth) const;
    int messageHeight(const QString& text, int width) const;
    void drawMessage(QPainter& painter, const QString& text, const QRect& rect) const;

    QAbstractItemView* m_view;
    QFont m_messageFont;
    QFont m_detailFont;
    int m_timeWidth = 0;
    int m_categoryWidth = minimumCategoryWidth;
    // Measured heights by entry, at m_measuredWidth.
    mutable QHash<QUuid, int> m_heights;
    mutable int m_measuredWidth = -1;
};

} // namespace vuvo
