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
        LineMonitor {
            objectName: "lineMonitor"
            width: parent.width
            line: root.appState.line
            // Only while it can be seen: the window may be away in the tray.
            shown: root.expanded && root.Window.window !== null && root.Window.window.visible
        }
        // Fixed height: a long log scrolls inside the box. It follows new
        // lines while its newest line is in view; scrolling up to read stops
        // that, scrolling back to the end resumes it.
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
                // Rows only while the section is open: a closed monitor costs
                // nothing under traffic, and opens at the newest line.
                model: root.expanded ? root.appState.log : null
                boundsBehavior: Flickable.StopAtBounds
                onModelChanged: {
                    following = true
                    follow()
                }

                property bool following: true
                readonly property bool userScrolling: moving || logScrollBar.pressed

                function newestInView() {
                    return count === 0 || atYEnd || indexAt(0, contentY + height - 1) >= count - 1
                }
                // After the user moved the view: follow again only from the end.
                function userMoved() {
                    following = newestInView()
                }
                function follow() {
                    if (following && !userScrolling)
                        followLater.restart()
                }

                onMovementEnded: userMoved()
                // Wrapped lines settle their heights after they are laid out.
                onContentHeightChanged: follow()
                onHeightChanged: follow()

                Connections {
                    target: root.appState
                    function onLogChanged() {
                        if (logView.count === 0)
                            logView.following = true
                        logView.follow()
                    }
                }
                // The view lays out new rows in its own reaction to the
                // model; positioning before that would land short.
                Timer {
                    id: followLater
                    interval: 0
                    onTriggered: if (logView.following && !logView.userScrolling) logView.positionViewAtEnd()
                }

                // Shown whenever there is more than fits: a bar that appears
                // only on hover made the monitor look frozen.
                ScrollBar.vertical: ScrollBar {
                    id: logScrollBar
                    objectName: "logScrollBar"
                    policy: logView.contentHeight > logView.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    onPressedChanged: if (!pressed) logView.userMoved()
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
            // The wheel over the log scrolls the log only, never the page
            // behind it once the log reaches an end.
            MouseArea {
                anchors.fill: logView
                acceptedButtons: Qt.NoButton
                onWheel: (wheel) => {
                    const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y
                                                          : wheel.angleDelta.y / 120 * 3 * Theme.monospacedLineHeight
                    const bottom = Math.max(logView.originY,
                                            logView.originY + logView.contentHeight - logView.height)
                    logView.contentY = Math.min(bottom, Math.max(logView.originY, logView.contentY - step))
                    logView.userMoved()
                    wheel.accepted = true
                }
            }
        }
    }
}
