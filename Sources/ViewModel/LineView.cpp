/*
 * Turns the scope's window of samples into a step line and a row for each frame, both on the same
 * 0 to 1 axis. The setters for shown and frozen meet in follow(), which switches the tap; update()
 * is called repeatedly and does nothing while the tap is off.
 */
#include "LineView.h"

LineView::LineView(LineTap& tap, QObject* parent) : QAbstractListModel(parent), tap_(tap), scope_(tap, kWindowMS) {}

LineView::~LineView() {
    // The tap is only referenced and may live on; switched off, it stops taking samples for a view
    // that is gone.
    tap_.setEnabled(false);
}

void LineView::setShown(bool shown) {
    shown_ = shown;
    follow();
    emit shownChanged();
}

void LineView::setFrozen(bool frozen) {
    frozen_ = frozen;
    follow();
    emit frozenChanged();
}

void LineView::follow() {
    const bool live = shown_ && !frozen_;
    // The tap's own state tells whether anything changes. Hiding a frozen view, for example,
    // leaves it off and does not disturb the scope.
    if (live == tap_.enabled())
        return;
    tap_.setEnabled(live);
    // The picture stays; reading starts afresh from what is drawn next.
    if (live)
        scope_.restart();
}

void LineView::update() {
    if (!tap_.enabled() || !scope_.update())
        return;
    const std::vector<float>& samples = scope_.window();
    const auto length = static_cast<double>(scope_.windowLength());
    // A window shorter than full (just after a start) sits at the right end.
    const double offset = length - static_cast<double>(samples.size());
    // With a length of 400 and 100 samples the offset is 300, so sample 0 sits at 0.75 and the end
    // of the last at 1.
    const auto x = [&](double sample) { return length > 0 ? (offset + sample) / length : 0.0; };

    trace_.clear();
    // Equal neighbours merge into one level segment of two corners, ending where the next begins,
    // so the jump is drawn upright. Samples 0, 0, 1 at length 3 give (0, 0), (2/3, 0), (2/3, 0.5),
    // (1, 0.5).
    for (size_t i = 0; i < samples.size();) {
        size_t j = i + 1;
        while (j < samples.size() && samples[j] == samples[i])
            ++j;
        // The difference of two channels of at most full scale each.
        const double y = static_cast<double>(samples[i]) / 2.0;
        trace_.append({x(static_cast<double>(i)), y, x(static_cast<double>(j)), y});
        i = j;
    }
    emit traceChanged();

    // The frames move along with the window, so the rows are rebuilt whole, not patched.
    beginResetModel();
    marks_.clear();
    for (const LineScope::Frame& f : scope_.frames()) {
        marks_.push_back({QStringLiteral("%1").arg(f.value, 2, 16, QLatin1Char('0')).toUpper(),
                          x(static_cast<double>(f.start)), x(static_cast<double>(f.end))});
    }
    endResetModel();
}

int LineView::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(marks_.size());
}

QVariant LineView::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= marks_.size())
        return {};
    const Mark& m = marks_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case TextRole: return m.text;
    case StartRole: return m.start;
    case EndRole: return m.end;
    default: return {};
    }
}

QHash<int, QByteArray> LineView::roleNames() const {
    return {{TextRole, "hex"}, {StartRole, "frameStart"}, {EndRole, "frameEnd"}};
}
