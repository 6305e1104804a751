/*
 * Keeps a bounded list of lines whose time and reading are fixed on arrival. Status lines and
 * monitor lines both end in the private append(), which first makes room at the front and then
 * adds at the back. The reader carries unfinished messages from one monitor line to the next, so
 * lines must come in order.
 */
#include "LogModel.h"

#include <QTime>

#include <algorithm>

namespace {

// Tenths of a second: the monitor learns of its lines once a poll.
QString timeNow() {
    // The clock is read once, so seconds and tenths belong together; the tenths are cut, not
    // rounded: 987 ms gives 9.
    const QTime now = QTime::currentTime();
    return now.toString(QStringLiteral("HH:mm:ss.")) + QString::number(now.msec() / 100);
}

}  // namespace

LogModel::LogModel(int limit, QObject* parent) : QAbstractListModel(parent), limit_(limit) {}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= entries_.size())
        return {};
    const Entry& e = entries_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case LineRole: return e.line;
    case TimeRole: return e.time;
    case ReadingRole: return e.reading;
    default: return {};
    }
}

QHash<int, QByteArray> LogModel::roleNames() const {
    return {{LineRole, "line"}, {TimeRole, "time"}, {ReadingRole, "reading"}};
}

void LogModel::append(const QString& line) {
    append(std::vector<Entry>{{line, timeNow(), {}}});
    emit appended(line);
}

void LogModel::appendMonitor(const std::vector<std::string>& lines) {
    // Lines of one poll share one time.
    const QString time = timeNow();
    std::vector<Entry> entries;
    entries.reserve(lines.size());
    // Every line is read, also those the limit drops at once: the next depend on them.
    for (const std::string& line : lines)
        entries.push_back({QString::fromStdString(line), time, reader_.read(line)});
    append(std::move(entries));
}

void LogModel::append(std::vector<Entry> entries) {
    if (entries.empty())
        return;
    // Only the newest `limit_` of the new lines can stay.
    const size_t fresh = std::min(entries.size(), static_cast<size_t>(limit_));
    // With a limit of 100, 95 lines held and 10 new, 5 go from the front and the new ones become
    // rows 90 to 99. As fresh is at most the limit, the overflow never exceeds what is held.
    const auto overflow = static_cast<int>(entries_.size() + fresh) - limit_;
    if (overflow > 0) {
        // Row ranges include their last row, and views must be told before the rows change.
        beginRemoveRows({}, 0, overflow - 1);
        entries_.erase(entries_.begin(), entries_.begin() + overflow);
        endRemoveRows();
    }
    const int first = static_cast<int>(entries_.size());
    beginInsertRows({}, first, first + static_cast<int>(fresh) - 1);
    // Skips the oldest of an oversized batch: of 150 new lines at a limit of 100, it starts at 50.
    for (size_t i = entries.size() - fresh; i < entries.size(); ++i)
        entries_.push_back(std::move(entries[i]));
    endInsertRows();
}

void LogModel::clear() {
    if (entries_.empty())
        return;
    beginResetModel();
    // The reader keeps its state, so a message begun before clearing can still be completed by a
    // later line.
    entries_.clear();
    endResetModel();
}

QStringList LogModel::lines() const {
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(entries_.size()));
    for (const Entry& e : entries_)
        lines.append(e.line);
    return lines;
}
