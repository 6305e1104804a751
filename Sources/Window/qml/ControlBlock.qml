import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// Start and stop, the TRS type, Panic, and the status lines.
Column {
    id: root

    property Adapter adapter
    property SettingsModel settings
    property TestPanel tests
    property Traffic traffic
    property OtherSound otherSound

    spacing: 8

    // Left to right as the keyboard reaches them: the TRS type, Start/Stop
    // in the middle, Panic. Equal side slots keep Start centred.
    RowLayout {
        id: controls
        width: root.width
        readonly property real sideWidth: Math.max(typeColumn.implicitWidth, panicButton.implicitWidth)

        Item {
            Layout.preferredWidth: controls.sideWidth
            Layout.preferredHeight: typeColumn.implicitHeight
            Layout.alignment: Qt.AlignVCenter
            ColumnLayout {
                id: typeColumn
                spacing: 4
                FieldCaption {
                    text: qsTr("TRS MIDI TYPE")
                    Layout.alignment: Qt.AlignHCenter
                }
                SegmentedPicker {
                    objectName: "trsTypePicker"
                    segmentsWidth: 130
                    segments: root.settings.trsTypes
                    currentIndex: root.settings.trsTypeIndex
                    enabled: !root.adapter.busy
                    Accessible.name: qsTr("TRS MIDI type")
                    onActivated: (index) => root.settings.trsTypeIndex = index
                }
            }
        }
        Item { Layout.fillWidth: true }
        Button {
            id: startStop
            objectName: "startStopButton"
            Layout.preferredWidth: 165
            Layout.preferredHeight: 40
            Layout.alignment: Qt.AlignVCenter
            text: root.adapter.startStopText
            enabled: root.adapter.startStopEnabled
            font: Theme.headline
            contentItem: Label {
                text: startStop.text
                font: startStop.font
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 8
                color: Theme.kelvaneBlue
                opacity: !startStop.enabled ? 0.35 : (startStop.down ? 0.8 : 1)
            }
            onClicked: root.adapter.startOrStop()
            FocusRing { control: startStop }
        }
        Item { Layout.fillWidth: true }
        Item {
            Layout.preferredWidth: controls.sideWidth
            Layout.preferredHeight: panicButton.implicitHeight
            Layout.alignment: Qt.AlignVCenter
            Button {
                id: panicButton
                objectName: "panicButton"
                anchors.right: parent.right
                // As wide as its longer text, so that the row does not move while a Panic goes out.
                implicitWidth: Math.max(implicitContentWidth, sendingMetrics.advanceWidth) + leftPadding + rightPadding
                text: root.traffic.panicking ? qsTr("Sending Panic…") : qsTr("Panic")
                enabled: root.adapter.usable
                font: Theme.body
                // Destructive: red, but only while it can act.
                palette.buttonText: enabled ? Theme.red : Theme.primaryAt(0.35)
                ToolTip.visible: hovered
                ToolTip.delay: 700
                ToolTip.text: qsTr("All Notes Off and All Sound Off on every channel (Ctrl+.)")
                onClicked: root.tests.panic()
                TextMetrics {
                    id: sendingMetrics
                    font: panicButton.font
                    text: qsTr("Sending Panic…")
                }
            }
        }
    }

    Column {
        width: root.width
        spacing: 3
        // A failure reads at body size in red, so it is not mistaken for the
        // routine status; the line under it says what to do.
        WrappingLabel {
            objectName: "statusLine"
            width: parent.width
            text: root.adapter.status
            font: root.adapter.statusIsError ? Theme.bodyMedium : Theme.caption
            color: root.adapter.statusIsError ? Theme.red : Theme.secondary
            horizontalAlignment: Text.AlignHCenter
        }
        WrappingLabel {
            objectName: "forwardingLine"
            width: parent.width
            text: root.adapter.helpLine
            font: root.adapter.helpIsAdvice ? Theme.body : Theme.caption
            color: root.adapter.helpIsAdvice ? Theme.primary : Theme.secondary
            horizontalAlignment: Text.AlignHCenter
        }
        // Other programs mixing into the line's output: wrong notes on the instrument.
        WrappingLabel {
            objectName: "otherSoundWarning"
            width: parent.width
            visible: text !== ""
            text: root.otherSound.text
            font: Theme.bodyMedium
            color: Theme.red
            horizontalAlignment: Text.AlignHCenter
        }
    }

    Shortcut {
        sequence: "Ctrl+."
        enabled: panicButton.enabled
        onActivated: root.tests.panic()
    }
}
