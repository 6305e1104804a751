#include "LogModel.h"

#include <algorithm>

LogModel::LogModel(int limit, QObject* parent) : QAbstractListModel(parent), limit_(limit) {}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= lines_.size())
        return {};
    if (role == LineRole || role == Qt::DisplayRole)
        return lines_[static_cast<size_t>(index.row())];
    return {};
}

QHash<int, QByteArray> LogModel::roleNames() const {
    return {{LineRole, "line"}};
}

void LogModel::append(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    // Only the newest `limit_` of the new lines can stay.
    const qsizetype fresh = std::min<qsizetype>(lines.size(), limit_);
    const auto overflow = static_cast<int>(static_cast<qsizetype>(lines_.size()) + fresh - limit_);
    if (overflow > 0) {
        beginRemoveRows({}, 0, overflow - 1);
        lines_.erase(lines_.begin(), lines_.begin() + overflow);
        endRemoveRows();
    }
    const int first = static_cast<int>(lines_.size());
    beginInsertRows({}, first, first + static_cast<int>(fresh) - 1);
    for (qsizetype i = lines.size() - fresh; i < lines.size(); ++i)
        lines_.push_back(lines[i]);
    endInsertRows();
}

void LogModel::clear() {
    if (lines_.empty())
        return;
    beginResetModel();
    lines_.clear();
    endResetModel();
}

QStringList LogModel::lines() const {
    return QStringList(lines_.begin(), lines_.end());
}
