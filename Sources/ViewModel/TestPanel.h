// Playing on the line without a music program: the test patterns, one button
// each; the repeating diagnostic sequence; Panic. Each operation is said in
// one log line; tests play only while the adapter runs and is not busy. The
// rows are the patterns' buttons. Main thread only.
#pragma once

#include "Adapter.h"
#include "LogModel.h"
#include "SettingsModel.h"
#include "TestGenerator.h"

#include <QAbstractListModel>

#include <vector>

class TestPanel : public QAbstractListModel {
    Q_OBJECT
    // The diagnostic sequence repeats.
    Q_PROPERTY(bool repeating READ repeating NOTIFY repeatingChanged)

public:
    // A button's short label and the symbol beside it.
    enum Role { LabelRole = Qt::UserRole + 1, SymbolRole };

    static constexpr const char* kPanicLine =
        QT_TR_NOOP("PANIC · CC123, CC120, pitch center on all 16 channels; queued MIDI cleared.");
    static constexpr const char* kStoppedPanicLine = QT_TR_NOOP("Output is stopped. Start output to transmit Panic.");

    TestPanel(Adapter& adapter, SettingsModel& settings, LogModel& log, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool repeating() const { return repeating_; }

    // Sent while stopped too: it cancels test playback and resets the serializers.
    Q_INVOKABLE void panic();
    void run(TestPattern pattern);
    // The pattern of the button in `row`.
    Q_INVOKABLE void runRow(int row);
    // Starts the repeating sequence, or ends it with a Panic.
    Q_INVOKABLE void toggleDiagnostic();
    // Plays `events` on the chosen channel in place of any test playing, for
    // the panel's own tests and calibration's; false when the adapter cannot play.
    bool play(std::vector<TestEvent> events);

signals:
    void repeatingChanged();

private:
    void setRepeating(bool value);

    Adapter& adapter_;
    SettingsModel& settings_;
    LogModel& log_;
    bool repeating_ = false;
};
