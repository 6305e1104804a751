// The window's view of the line: the trace of the last few milliseconds that
// carried traffic, and as rows, the bytes read back from its frames. It reads
// the line only while shown and live; hidden or frozen, the render thread
// does not even copy samples for it. Main thread only.
#pragma once

#include "LineScope.h"

#include <QAbstractListModel>
#include <QList>

class LineView : public QAbstractListModel {
    Q_OBJECT
    // Whether the view is on screen; the owner of the view sets it.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    // A frozen view keeps its picture while the line goes on.
    Q_PROPERTY(bool frozen READ frozen WRITE setFrozen NOTIFY frozenChanged)
    // The trace as the corners of a step line, x then y of each: x from 0 (the
    // window's start) to 1, y the difference of the channels from -1 to 1
    // (full scale both ways).
    Q_PROPERTY(QList<qreal> trace READ trace NOTIFY traceChanged)
    Q_PROPERTY(double windowMS READ windowMS CONSTANT)

public:
    static constexpr double kWindowMS = 8.0;
    // A byte under its frame: its hex ("90"), and the frame's start and end as x like the trace's.
    enum Role { TextRole = Qt::UserRole + 1, StartRole, EndRole };

    explicit LineView(LineTap& tap, QObject* parent = nullptr);
    ~LineView() override;

    bool shown() const { return shown_; }
    void setShown(bool shown);
    bool frozen() const { return frozen_; }
    void setFrozen(bool frozen);
    const QList<qreal>& trace() const { return trace_; }
    double windowMS() const { return kWindowMS; }
    // Whether the render thread copies samples for this view.
    bool tapping() const { return tap_.enabled(); }

    // Takes what was drawn since the last call, when shown and not frozen.
    void update();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void shownChanged();
    void frozenChanged();
    void traceChanged();

private:
    void follow();

    LineTap& tap_;
    LineScope scope_;
    bool shown_ = false;
    bool frozen_ = false;
    QList<qreal> trace_;
    struct Mark {
        QString text;
        double start;
        double end;
    };
    std::vector<Mark> marks_;
};
