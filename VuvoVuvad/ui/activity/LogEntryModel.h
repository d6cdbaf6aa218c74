#pragma once

#include "VuvoVuvad/log/LogReader.h"

#include <QAbstractListModel>
#include <QList>

namespace vuvo {

// The rows the activity window lists: the reader's entries, newest first, or only its errors.
//
// The reader prepends what it reads and drops the oldest past its limit, so an update is told to
// the view as rows inserted at the top and removed at the bottom: the view keeps its scroll
// position and lays out only the new rows, never all 2,000 again.
class LogEntryModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        dateRole = Qt::UserRole + 1, // QDateTime
        categoryRole,                // QString
        isProblemRole,               // bool: error (or worse)
        lineRole,                    // the entry as one plain-text line
        idRole,                      // QUuid
    };

    explicit LogEntryModel(QObject* parent = nullptr);

    // The reader's entries now (newest first); keeps those the filter lets through.
    void setEntries(const QList<LogReader::Entry>& entries);
    // Only errors, or everything.
    void setProblemsOnly(bool problemsOnly);
    bool problemsOnly() const noexcept { return m_problemsOnly; }

    const LogReader::Entry& entry(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    static bool isProblem(const LogReader::Entry& entry);
    // "yyyy-MM-dd HH:mm:ss  [category] LEVEL  message", as the reader's plain text has it.
    static QString line(const LogReader::Entry& entry);

private:
    QList<LogReader::Entry> filtered(const QList<LogReader::Entry>& entries) const;

    QList<LogReader::Entry> m_all;
    QList<LogReader::Entry> m_rows;
    bool m_problemsOnly = false;
};

} // namespace vuvo
