// The window's log: status lines and the byte monitor's lines, newest last,
// at most `limit` of them. Lines are appended and dropped from the front, so
// a view keeps what it already laid out.
#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <deque>

class LogModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { LineRole = Qt::UserRole + 1 };

    explicit LogModel(int limit, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Appends `lines`, then drops the oldest beyond the limit.
    void append(const QStringList& lines);
    void clear();
    QStringList lines() const;

private:
    int limit_;
    std::deque<QString> lines_;
};
