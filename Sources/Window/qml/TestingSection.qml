import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// One-shot test patterns and the repeating diagnostic sequence.
BoxedDisclosure {
    id: root

    property AppState appState
    readonly property bool usable: appState.running && !appState.busy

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
                model: root.appState.channelNames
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
                model: root.appState.testButtons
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
                    onClicked: root.appState.runPattern(modelData.pattern)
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
                    symbol: "media-playlist-repeat"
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
