#include "VuvoVuvad/ui/activity/LogEntryModel.h"

#include <algorithm>

namespace vuvo {

LogEntryModel::LogEntryModel(QObject* parent)
    : QAbstractListModel(parent) {}

bool LogEntryModel::isProblem(const LogReader::Entry& entry) {
    return entry.level == LogLevel::error;
}

QString LogEntryModel::line(const LogReader::Entry& entry) {
    return LogReader::plainLine(entry);
}

QList<LogReader::Entry> LogEntryModel::filtered(const QList<LogReader::Entry>& entries) const {
    if (!m_problemsOnly) {
        return entries;
    }
    QList<LogReader::Entry> problems;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(problems), isProblem);
    return problems;
}

void LogEntryModel::setEntries(const QList<LogReader::Entry>& entries) {
    m_all = entries;
    QList<LogReader::Entry> next = filtered(entries);
    if (m_rows.isEmpty() || next.isEmpty()) {
        beginResetModel();
        m_rows = std::move(next);
        endResetModel();
        return;
    }
    // Where the newest row shown so far is now: everything above it is new.
    const QUuid newestShown = m_rows.first().id;
    const auto found = std::find_if(next.begin(), next.end(), [&](const LogReader::Entry& entry) {
        return entry.id == newestShown;
    });
    if (found == next.end()) {
        beginResetModel();
        m_rows = std::move(next);
        endResetModel();
        return;
    }
    const int added = static_cast<int>(found - next.begin());
    const int kept = static_cast<int>(next.size()) - added;
    if (kept < m_rows.size()) {
        beginRemoveRows(QModelIndex(), kept, static_cast<int>(m_rows.size()) - 1);
        m_rows.resize(kept);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), 0, added - 1);
        m_rows = std::move(next);
        endInsertRows();
    } else {
        m_rows = std::move(next);
    }
}

void LogEntryModel::setProblemsOnly(bool problemsOnly) {
    if (problemsOnly == m_problemsOnly) {
        return;
    }
    m_problemsOnly = problemsOnly;
    beginResetModel();
    m_rows = filtered(m_all);
    endResetModel();
}

int LogEntryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant LogEntryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) {
        return {};
    }
    const LogReader::Entry& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return row.message;
    case Qt::ToolTipRole:
        return {};
    case dateRole:
        return row.date;
    case categoryRole:
        return row.category;
    case isProblemRole:
        return isProblem(row);
    case lineRole:
        return line(row);
    case idRole:
        return row.id;
    default:
        return {};
    }
}

Qt::ItemFlags LogEntryModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // "Editable" only so that a double click opens the message in a read-only editor, where its
    // text can be selected word by word.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

} // namespace vuvo
