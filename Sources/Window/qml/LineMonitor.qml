import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// The last milliseconds of the line as drawn (left minus right), each byte's
// value under its frame. It reads the line only while `shown` and live.
Column {
    id: root

    required property LineView line
    property bool shown: false

    spacing: 4

    onShownChanged: root.line.shown = root.shown
    Component.onCompleted: root.line.shown = root.shown
    // A closed section takes the monitor away: the render thread stops copying for it.
    Component.onDestruction: root.line.shown = false

    RowLayout {
        width: parent.width
        Label {
            text: qsTr("The line: the last %1 ms drawn").arg(root.line.windowMS)
            font: Theme.caption2
            color: Theme.secondary
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "lineFreezeButton"
            text: root.line.frozen ? qsTr("Live") : qsTr("Freeze")
            font: Theme.caption
            Accessible.name: root.line.frozen ? qsTr("Show the line live") : qsTr("Freeze the line view")
            onClicked: root.line.frozen = !root.line.frozen
        }
    }
    Rectangle {
        width: parent.width
        height: 92
        radius: 6
        color: Theme.primaryAt(0.04)

        Canvas {
            id: trace
            objectName: "lineTrace"
            x: 8
            y: 6
            width: parent.width - 16
            height: 56
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Line trace")
            property var points: root.line.trace
            onPointsChanged: requestPaint()
            onWidthChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const middle = height / 2
                ctx.strokeStyle = Theme.primaryAt(0.15)
                ctx.lineWidth = 1
                ctx.beginPath()
                ctx.moveTo(0, middle)
                ctx.lineTo(width, middle)
                ctx.stroke()
                const points = trace.points
                if (points.length === 0)
                    return
                ctx.strokeStyle = Theme.kelvaneBlue
                ctx.lineWidth = 1.5
                ctx.beginPath()
                for (let i = 0; i + 1 < points.length; i += 2) {
                    const x = points[i] * width
                    const y = middle - points[i + 1] * (middle - 2)
                    if (i === 0)
                        ctx.moveTo(x, y)
                    else
                        ctx.lineTo(x, y)
                }
                ctx.stroke()
            }
        }
        Label {
            anchors.centerIn: trace
            visible: trace.points.length === 0
            text: root.line.frozen ? qsTr("Frozen before anything was drawn") : qsTr("Nothing drawn since the view opened")
            font: Theme.caption2
            color: Theme.secondary
        }
        Item {
            id: bytes
            x: trace.x
            y: trace.y + trace.height + 4
            width: trace.width
            height: 22
            Repeater {
                model: root.line
                delegate: Item {
                    id: mark
                    required property string hex
                    required property real frameStart
                    required property real frameEnd
                    x: frameStart * bytes.width
                    width: (frameEnd - frameStart) * bytes.width
                    height: bytes.height
                    // The frame's extent, the byte's value centred under it.
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.secondary
                    }
                    Label {
                        objectName: "lineByte"
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 4
                        text: mark.hex
                        font: Theme.monospaced
                        color: Theme.primary
                    }
                }
            }
        }
    }
}
