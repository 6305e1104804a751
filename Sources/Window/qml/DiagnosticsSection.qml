import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// Byte counters and the log of what went out.
BoxedDisclosure {
    id: root

    property AppState appState

    title: "Diagnostics & byte monitor"

    Column {
        width: parent.width
        spacing: 8

        Label {
            objectName: "counterLine"
            text: root.appState.counterText
            font: Theme.monospaced
            color: Theme.secondary
            width: parent.width
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "lossLine"
            text: root.appState.lossText
            visible: text !== ""
            font: Theme.monospaced
            color: Theme.orange
            width: parent.width
            wrapMode: Text.Wrap
        }
        RowLayout {
            width: parent.width
            Label {
                text: "Includes test traffic; the Panic's own bytes are not counted as sent."
                font: Theme.caption2
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "clearLogButton"
                text: "Clear log"
                font: Theme.caption
                onClicked: root.appState.clearLog()
            }
        }
        // Fixed height: a long log scrolls inside the box, and it does not
        // follow new lines by itself.
        Rectangle {
            width: parent.width
            radius: 6
            color: Theme.primaryAt(0.04)
            height: 130 + 16
            ListView {
                id: logView
                objectName: "logView"
                anchors.fill: parent
                anchors.margins: 8
                clip: true
                model: root.appState.log
                boundsBehavior: Flickable.StopAtBounds
                // Shown whenever there is more than fits: a bar that appears
                // only on hover made the monitor look frozen.
                ScrollBar.vertical: ScrollBar {
                    policy: logView.contentHeight > logView.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                delegate: TextEdit {
                    required property string line
                    width: ListView.view.width - 12
                    text: line
                    font: Theme.monospaced
                    color: Theme.primary
                    readOnly: true
                    selectByMouse: true
                    selectionColor: Theme.kelvaneBlue
                    selectedTextColor: "white"
                    wrapMode: TextEdit.Wrap
                }
            }
        }
    }
}
