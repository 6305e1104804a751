import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import "Format.js" as Format

// One-shot test patterns and the repeating diagnostic sequence.
BoxedDisclosure {
    id: root

    property QtObject appState
    readonly property bool usable: appState.running && !appState.busy

    // Short labels of the patterns, in the order of the patterns' list.
    readonly property var buttons: [
        { label: "Single note", symbol: "music.note" },
        { label: "C major scale", symbol: "chart.bar.fill" },
        { label: "C major chord", symbol: "line.3.horizontal" },
        { label: "Velocity", symbol: "chart.bar.fill" },
        { label: "Fast notes", symbol: "music.note.list" },
        { label: "Program change", symbol: "doc.text" },
        { label: "Pitch bend", symbol: "waveform.path" },
        { label: "Stress test", symbol: "bolt.fill" }
    ]

    title: "Testing"
    dimmed: !usable
    trailing: Label {
        objectName: "testingChannel"
        text: "Channel " + root.appState.channel
        font: Theme.caption
        color: Theme.secondary
    }

    Column {
        width: parent.width
        spacing: 12

        RowLayout {
            width: parent.width
            Label {
                text: "Send diagnostic MIDI without opening a DAW."
                font: Theme.caption
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            LabeledPicker {
                objectName: "testChannelPicker"
                label: "Channel"
                totalWidth: 150
                model: Format.channelNames()
                currentIndex: root.appState.channel - 1
                onActivated: (index) => root.appState.channel = index + 1
            }
        }

        GridLayout {
            width: parent.width
            objectName: "testGrid"
            columns: 4
            rowSpacing: 8
            columnSpacing: 8
            enabled: root.usable
            Repeater {
                model: root.buttons
                Button {
                    required property var modelData
                    required property int index
                    objectName: "testButton" + index
                    text: modelData.label
                    icon.source: "icons/" + modelData.symbol + ".svg"
                    icon.width: 14
                    icon.height: 14
                    font: Theme.body
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumHeight: 28
                    onClicked: root.appState.runPattern(root.appState.testPatterns[index])
                }
            }
        }

        Rectangle {
            width: parent.width
            height: repeatRow.implicitHeight + 16
            radius: 7
            color: Theme.primaryAt(0.025)
            RowLayout {
                id: repeatRow
                anchors.fill: parent
                anchors.margins: 8
                Symbol {
                    symbol: "repeat"
                    color: Theme.primary
                }
                Label {
                    text: "Repeat C4 → E4 → G4 → C5"
                    font: Theme.body
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "repeatButton"
                    text: root.appState.repeating ? "Stop" : "Play"
                    enabled: root.usable
                    font: Theme.body
                    onClicked: root.appState.toggleDiagnostic()
                }
            }
        }
    }
}
