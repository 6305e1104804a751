import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// One-shot test patterns and the repeating diagnostic sequence.
BoxedDisclosure {
    id: root

    property TestPanel tests
    property SettingsModel settings
    property Adapter adapter

    title: qsTr("Testing")
    dimmed: !adapter.usable
    trailing: Label {
        objectName: "testingChannel"
        text: root.settings.channelText
        font: Theme.caption
        color: Theme.secondary
    }

    Column {
        width: parent.width
        spacing: 12

        RowLayout {
            width: parent.width
            WrappingLabel {
                text: qsTr("Send diagnostic MIDI without opening a DAW.")
                font: Theme.caption
                color: Theme.secondary
                Layout.fillWidth: true
            }
            LabeledPicker {
                objectName: "testChannelPicker"
                label: qsTr("Channel")
                totalWidth: 150
                model: root.settings.channelNames
                currentIndex: root.settings.channelIndex
                onActivated: (index) => root.settings.channelIndex = index
            }
        }

        GridLayout {
            width: parent.width
            objectName: "testGrid"
            columns: 4
            rowSpacing: 8
            columnSpacing: 8
            enabled: root.adapter.usable
            Repeater {
                model: root.tests
                Button {
                    required property string label
                    required property string symbol
                    required property int index
                    objectName: "testButton" + index
                    text: label
                    icon.source: "icons/" + symbol + ".svg"
                    icon.width: 14
                    icon.height: 14
                    font: Theme.body
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.minimumHeight: 28
                    onClicked: root.tests.runRow(index)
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
                    text: qsTr("Repeat C4 → E4 → G4 → C5")
                    font: Theme.body
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "repeatButton"
                    text: root.tests.repeating ? qsTr("Stop") : qsTr("Play")
                    enabled: root.adapter.usable
                    font: Theme.body
                    onClicked: root.tests.toggleDiagnostic()
                }
            }
        }
    }
}
