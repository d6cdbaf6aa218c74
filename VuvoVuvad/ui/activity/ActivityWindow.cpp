#include "VuvoVuvad/ui/activity/ActivityWindow.h"

#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/ui/Symbols.h"
#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/activity/LogEntryModel.h"
#include "VuvoVuvad/ui/activity/LogRowDelegate.h"
#include "core/support/CancellationError.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace vuvo {

namespace {

enum Page { listPage = 0, messagePage = 1 };

// The symbol of a centred message, in about the size of a large title.
constexpr int messageSymbolSize = 36;
// Between the symbol and the text of a centred message.
constexpr int messageSpacing = 8;

QPixmap dot(const QColor& color, qreal devicePixelRatio) {
    const int size = ActivityWindow::dotDiameter;
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

QIcon themeIcon(const QString& name, QStyle::StandardPixmap fallback, const QStyle& style) {
    return QIcon::fromTheme(name, style.standardIcon(fallback));
}

} // namespace

ActivityWindow::ActivityWindow(const LogStore& store, Clock& clock, QWidget* parent)
    : QWidget(parent)
    , m_clock(&clock)
    , m_reader(new LogReader(store, clock, this))
    , m_model(new LogEntryModel(this)) {
    setMinimumSize(minimumWindowSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeToolbar());
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("entries"));
    m_list->setModel(m_model);
    m_delegate = new LogRowDelegate(*m_list, m_list);
    m_list->setItemDelegate(m_delegate);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::DoubleClicked);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setUniformItemSizes(false);
    // Laid out in batches, so that 2,000 rows never hold the window up.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(200);
    m_list->setWordWrap(true);
    auto* copyRows = new QAction(QStringLiteral("Copy"), m_list);
    copyRows->setShortcut(QKeySequence::Copy);
    copyRows->setShortcutContext(Qt::WidgetShortcut);
    connect(copyRows, &QAction::triggered, this, &ActivityWindow::copySelection);
    m_list->addAction(copyRows);
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);

    m_content = new QStackedWidget;
    m_content->setObjectName(QStringLiteral("content"));
    m_content->insertWidget(listPage, m_list);
    m_content->insertWidget(messagePage, makeMessagePage());
    layout->addWidget(m_content, 1);

    connect(m_reader, &LogReader::entriesChanged, this, &ActivityWindow::showEntries);
    connect(m_reader, &LogReader::failureChanged, this, &ActivityWindow::showEntries);
    connect(m_reader, &LogReader::isStreamingChanged, this, &ActivityWindow::showStreaming);
    connect(m_problemsOnly, &QCheckBox::toggled, this, [this](bool on) {
        m_model->setProblemsOnly(on);
        showEntries();
    });
    showStreaming();
    showEntries();
    showCopied();
}

ActivityWindow::~ActivityWindow() {
    if (m_copiedWait) {
        m_copiedWait->request_stop();
    }
    m_reader->stopStreaming();
}

QWidget* ActivityWindow::makeToolbar() {
    auto* toolbar = new QWidget;
    toolbar->setObjectName(QStringLiteral("toolbar"));
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(12, 8, 12, 8);
    m_dot = new QLabel;
    m_dot->setObjectName(QStringLiteral("statusDot"));
    m_dot->setFixedSize(dotDiameter, dotDiameter);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("status"));
    Typography::apply(*m_status, Typography::Style::caption);
    TextColors::apply(*m_status, TextColors::Tone::secondary);
    auto* status = new QHBoxLayout;
    status->setSpacing(5);
    status->addWidget(m_dot, 0, Qt::AlignVCenter);
    status->addWidget(m_status, 0, Qt::AlignVCenter);
    row->addLayout(status);
    row->addSpacing(16);
    m_problemsOnly = new QCheckBox(QStringLiteral("Problems only"));
    m_problemsOnly->setObjectName(QStringLiteral("problemsOnly"));
    row->addWidget(m_problemsOnly);
    row->addStretch();
    m_copy = new QPushButton;
    m_copy->setObjectName(QStringLiteral("copyAll"));
    connect(m_copy, &QPushButton::clicked, this, &ActivityWindow::copyAll);
    row->addWidget(m_copy);
    return toolbar;
}

QWidget* ActivityWindow::makeMessagePage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("message"));
    auto* column = new QVBoxLayout(page);
    column->addStretch();
    m_messageSymbol = new QLabel;
    m_messageSymbol->setObjectName(QStringLiteral("messageSymbol"));
    m_messageSymbol->setAlignment(Qt::AlignCenter);
    column->addWidget(m_messageSymbol);
    column->addSpacing(messageSpacing);
    m_messageText = new QLabel;
    m_messageText->setObjectName(QStringLiteral("messageText"));
    m_messageText->setAlignment(Qt::AlignCenter);
    m_messageText->setWordWrap(true);
    m_messageText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextColors::apply(*m_messageText, TextColors::Tone::secondary);
    column->addWidget(m_messageText);
    column->addStretch();
    return page;
}

QSize ActivityWindow::sizeHint() const {
    return defaultWindowSize.expandedTo(minimumSize());
}

void ActivityWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_reader->startStreaming();
}

void ActivityWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_reader->stopStreaming();
}

void ActivityWindow::closeEvent(QCloseEvent* event) {
    m_reader->stopStreaming();
    QWidget::closeEvent(event);
}

void ActivityWindow::showStreaming() {
    const bool live = m_reader->isStreaming();
    m_status->setText(live ? QStringLiteral("Live") : QStringLiteral("Paused"));
    const QColor color = live ? TextColors::color(TextColors::Tone::green, palette())
                              : TextColors::color(TextColors::Tone::secondary, palette());
    m_dot->setPixmap(dot(color, devicePixelRatioF()));
    m_dot->setProperty("live", live);
}

void ActivityWindow::showEntries() {
    m_copy->setEnabled(!m_reader->entries().isEmpty());
    const std::optional<QString>& failure = m_reader->failure();
    const qreal ratio = devicePixelRatioF();
    const QColor symbolColor = TextColors::color(TextColors::Tone::tertiary, palette());
    if (failure) {
        m_messageSymbol->setPixmap(Symbols::pixmap(Symbols::Symbol::warningTriangle,
                                                   messageSymbolSize, symbolColor, ratio));
        m_messageText->setText(QStringLiteral("Could not read the log: ") + *failure);
        m_content->setCurrentIndex(messagePage);
        return;
    }
    QSet<QString> categories;
    for (const LogReader::Entry& entry : m_reader->entries()) {
        categories.insert(entry.category);
    }
    m_delegate->fitCategories(categories.values());
    m_model->setEntries(m_reader->entries());
    if (m_model->rowCount() > 0) {
        m_content->setCurrentIndex(listPage);
        return;
    }
    m_messageSymbol->setPixmap(
        Symbols::pixmap(Symbols::Symbol::textLines, messageSymbolSize, symbolColor, ratio));
    m_messageText->setText(m_model->problemsOnly()
                               ? QStringLiteral("No errors this session.")
                               : QStringLiteral("Nothing logged yet this session."));
    m_content->setCurrentIndex(messagePage);
}

void ActivityWindow::copyAll() {
    if (m_reader->entries().isEmpty()) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_reader->plainText());
    setCopied(true);
    if (m_copiedWait) {
        m_copiedWait->request_stop();
    }
    m_copiedWait.emplace();
    clearCopiedLater(QPointer<ActivityWindow>(this), m_clock, m_copiedWait->get_token());
}

QCoro::Task<void> ActivityWindow::clearCopiedLater(QPointer<ActivityWindow> self, Clock* clock,
                                                   std::stop_token stop) {
    try {
        co_await clock->sleep(copiedFor, stop);
    } catch (const tern::CancellationError&) {
        // A later copy (or the window closing) took over.
        co_return;
    }
    if (self && !stop.stop_requested()) {
        self->setCopied(false);
    }
}

void ActivityWindow::setCopied(bool copied) {
    if (copied != m_copied) {
        m_copied = copied;
        showCopied();
    }
}

void ActivityWindow::showCopied() {
    m_copy->setText(m_copied ? QStringLiteral("Copied") : QStringLiteral("Copy all"));
    m_copy->setIcon(
        m_copied
            ? themeIcon(QStringLiteral("object-select"), QStyle::SP_DialogApplyButton, *style())
            : themeIcon(QStringLiteral("edit-copy"), QStyle::SP_FileDialogContentsView, *style()));
    // As wide as the wider of its two texts, so the toolbar does not shift when it changes.
    const QFontMetrics metrics(m_copy->font());
    const int textWidth = std::max(metrics.horizontalAdvance(QStringLiteral("Copy all")),
                                   metrics.horizontalAdvance(QStringLiteral("Copied")));
    m_copy->setMinimumWidth(textWidth + m_copy->iconSize().width() + 32);
}

void ActivityWindow::copySelection() {
    QModelIndexList selected = m_list->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        return;
    }
    // Oldest first, as "Copy all" has it.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    QStringList lines;
    for (const QModelIndex& index : selected) {
        lines.append(index.data(LogEntryModel::lineRole).toString());
    }
    QGuiApplication::clipboard()->setText(lines.join(u'\n'));
}

} // namespace vuvo
