#pragma once

#include "core/history/VersionHistory.h"

#include <QSize>
#include <QWidget>

namespace vuvo {

// The version-history window: the application's name, its version and build and the source
// revision it was built from, then one section per release of the change log (newest first, as
// the log is written), each change with its label as a coloured badge. The running version's
// section is marked "installed"; a release without changes reads "Maintenance release.".
//
// Built once from the history it is given; nothing here changes afterwards. Main thread only.
class VersionHistoryWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize defaultWindowSize{520, 480};
    // Small enough for any screen, large enough that the texts keep a readable width.
    static constexpr QSize minimumWindowSize{400, 300};

    explicit VersionHistoryWindow(tern::VersionHistory history, QWidget* parent = nullptr);

    const tern::VersionHistory& history() const noexcept { return m_history; }

    QSize sizeHint() const override;

    // The badge colour of a change label: green for "New", blue for "Better", orange otherwise.
    enum class LabelTone { green, blue, orange };
    static LabelTone toneOf(const QString& label);

private:
    QWidget* makeHeader() const;
    QWidget* makeReleases() const;
    QWidget* makeEmptyMessage() const;
    QWidget* makeSection(const tern::VersionHistory::Release& release) const;
    QWidget* makeChangeRow(const tern::VersionHistory::Change& change) const;
    QFont labelFont() const;

    tern::VersionHistory m_history;
    // Every label badge is this wide, so the change texts beside them line up.
    int m_labelWidth = 0;
};

} // namespace vuvo
