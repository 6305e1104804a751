// The window's log: status lines and the byte monitor's lines, newest last,
// at most `limit` of them, each with the time it came and, for the monitor's
// lines, the messages it carried in words. Lines are appended and dropped
// from the front, so a view keeps what it already laid out. Main thread only.
#pragma once

#include "MonitorReader.h"

#include <QAbstractListModel>
#include <QStringList>

#include <deque>
#include <string>
#include <vector>

class LogModel : public QAbstractListModel {
    Q_OBJECT

public:
    // The line as written; the wall-clock time it came ("21:04:13.2"); the
    // messages of a monitor line, or nothing.
    enum Role { LineRole = Qt::UserRole + 1, TimeRole, ReadingRole };

    explicit LogModel(int limit, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Appends `line`, then drops the oldest beyond the limit.
    void append(const QString& line);
    // The transport's monitor lines of one poll, read as messages.
    void appendMonitor(const std::vector<std::string>& lines);
    Q_INVOKABLE void clear();
    QStringList lines() const;

signals:
    // A line that `append` wrote (the monitor's lines apart).
    void appended(const QString& line);

private:
    struct Entry {
        QString line;
        QString time;
        QString reading;
    };
    void append(std::vector<Entry> entries);

    int limit_;
    std::deque<Entry> entries_;
    MonitorReader reader_;
};
