/*
 * Offers a fixed table of patterns as list rows and turns a pressed row into events for the
 * adapter's transport. Single patterns go through play(), which refuses when the adapter is not
 * usable and otherwise ends the repeating state before handing over the events. The diagnostic
 * sequence goes to the transport directly with its repeat flag set, and pressing it again ends in
 * panic().
 */
#include "TestPanel.h"

#include <array>

namespace {

// A model row is an index into kButtons for both data() and runRow(), so label and pattern move
// together when the table is reordered.
struct Button {
    TestPattern pattern;
    const char* label;
    const char* symbol;  // icons/<symbol>.svg
};

// Short labels and symbols, in the patterns' own order.
constexpr std::array<Button, 8> kButtons = {{
    {TestPattern::single, QT_TRANSLATE_NOOP("TestPanel", "Single note"), "note"},
    {TestPattern::scale, QT_TRANSLATE_NOOP("TestPanel", "C major scale"), "bar-chart"},
    {TestPattern::chord, QT_TRANSLATE_NOOP("TestPanel", "C major chord"), "chord"},
    {TestPattern::velocity, QT_TRANSLATE_NOOP("TestPanel", "Velocity"), "bar-chart"},
    {TestPattern::fast, QT_TRANSLATE_NOOP("TestPanel", "Fast notes"), "notes"},
    {TestPattern::program, QT_TRANSLATE_NOOP("TestPanel", "Program change"), "text-x-generic"},
    {TestPattern::bend, QT_TRANSLATE_NOOP("TestPanel", "Pitch bend"), "waveform"},
    {TestPattern::stress, QT_TRANSLATE_NOOP("TestPanel", "Stress test"), "lightning"},
}};

}  // namespace

TestPanel::TestPanel(Adapter& adapter, SettingsModel& settings, LogModel& log, QObject* parent)
    : QAbstractListModel(parent), adapter_(adapter), settings_(settings), log_(log) {
    // Playback can end without this panel asking; without this the button would go on showing a
    // running sequence.
    connect(&adapter_, &Adapter::testsEnded, this, [this] { setRepeating(false); });
}

// A flat list: rows have no children, so a valid parent counts 0.
int TestPanel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kButtons.size());
}

QVariant TestPanel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= kButtons.size())
        return {};
    const Button& b = kButtons[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole: return tr(b.label);
    case SymbolRole: return QString::fromLatin1(b.symbol);
    default: return {};
    }
}

QHash<int, QByteArray> TestPanel::roleNames() const {
    return {{LabelRole, "label"}, {SymbolRole, "symbol"}};
}

// The transport gets the Panic whether running or not; only the log line differs.
void TestPanel::panic() {
    setRepeating(false);
    adapter_.transport().panic();
    log_.append(adapter_.running() ? tr(kPanicLine) : tr(kStoppedPanicLine));
}

// The check comes first, so a refused call leaves a repeating sequence and its flag untouched.
bool TestPanel::play(std::vector<TestEvent> events) {
    if (!adapter_.usable())
        return false;
    setRepeating(false);
    adapter_.transport().playTest(std::move(events), false, settings_.stored().zeroBasedChannel());
    return true;
}

// Logs only what was really handed over. The channel counts from 0 here, so 9 is logged as 10.
void TestPanel::run(TestPattern pattern) {
    const uint8_t ch = settings_.stored().zeroBasedChannel();
    if (!play(pattern.events(ch)))
        return;
    // The channel the notes really go out on, also for a hand-edited channel.
    log_.append(tr("Test: %1, MIDI channel %2")
                    .arg(QString::fromUtf8(pattern.title().data(), static_cast<qsizetype>(pattern.title().size())))
                    .arg(ch + 1));
}

void TestPanel::runRow(int row) {
    if (row >= 0 && static_cast<size_t>(row) < kButtons.size())
        run(kButtons[static_cast<size_t>(row)].pattern);
}

void TestPanel::toggleDiagnostic() {
    if (!adapter_.usable())
        return;
    if (repeating_) {
        panic();
        return;
    }
    setRepeating(true);
    const uint8_t ch = settings_.stored().zeroBasedChannel();
    adapter_.transport().playTest(TestPattern::diagnostic(ch), true, ch);
    log_.append(tr("Repeating C4 → E4 → G4 → C5 on channel %1.").arg(ch + 1));
}

// Signals on every call, also when the value stays the same.
void TestPanel::setRepeating(bool value) {
    repeating_ = value;
    emit repeatingChanged();
}
