import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// Byte counters and the log of what went out.
BoxedDisclosure {
    id: root

    property Traffic traffic
    property LogModel log
    property LineView line

    title: qsTr("Diagnostics & byte monitor")

    Column {
        width: parent.width
        spacing: 8

        Label {
            objectName: "counterLine"
            text: root.traffic.counterText
            font: Theme.monospaced
            color: Theme.secondary
            width: parent.width
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "lossLine"
            text: root.traffic.lossText
            visible: text !== ""
            font: Theme.monospaced
            color: Theme.orange
            width: parent.width
            wrapMode: Text.Wrap
        }
        RowLayout {
            width: parent.width
            Label {
                text: qsTr("Includes test traffic; the Panic's own bytes are not counted as sent.")
                font: Theme.caption2
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "clearLogButton"
                text: qsTr("Clear log")
                font: Theme.caption
                onClicked: root.log.clear()
            }
        }
        LineMonitor {
            objectName: "lineMonitor"
            width: parent.width
            line: root.line
            // Only while it can be seen: the window may be away in the tray.
            shown: root.Window.window !== null && root.Window.window.visible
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
                // Made when the section opens: it opens at the newest line.
                model: root.log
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
                    target: root.log
                    function onRowsInserted() {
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
                // Each line with the time it came; the monitor's bytes with what they say.
                delegate: Item {
                    id: entry
                    required property string line
                    required property string time
                    required property string reading
                    width: ListView.view.width - 12
                    height: Math.max(bytes.height, words.visible ? words.height : 0)
                    Label {
                        id: stamp
                        text: entry.time
                        font: Theme.monospaced
                        color: Theme.secondary
                    }
                    TextEdit {
                        id: bytes
                        x: stamp.width + 8
                        width: (entry.reading === "" ? entry.width : entry.width * 0.55) - x
                        text: entry.line
                        font: Theme.monospaced
                        color: Theme.primary
                        readOnly: true
                        selectByMouse: true
                        selectionColor: Theme.kelvaneBlue
                        selectedTextColor: "white"
                        wrapMode: TextEdit.Wrap
                    }
                    Label {
                        id: words
                        objectName: "logReading"
                        visible: entry.reading !== ""
                        x: bytes.x + bytes.width + 8
                        width: entry.width - x
                        text: entry.reading
                        font: Theme.caption2
                        color: Theme.secondary
                        wrapMode: Text.Wrap
                    }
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
