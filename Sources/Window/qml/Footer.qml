import QtQuick
import QtQuick.Controls

// The compatibility notice and the support link.
Column {
    id: root

    signal supportRequested()

    spacing: 16

    WrappingLabel {
        objectName: "compatibilityNotice"
        width: root.width
        text: "Experimental transport. Kelvane MIDI drives a TRS MIDI input from a headphone output and is not electrically compliant with the MIDI specification. Compatibility is not guaranteed."
        font: Theme.caption2
        color: Theme.secondary
    }
    Label {
        id: link
        objectName: "supportLink"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Buy me a beer"
        font.family: Theme.caption.family
        font.pointSize: Theme.caption.pointSize
        font.underline: hover.hovered
        color: Theme.kelvaneBlue
        Accessible.role: Accessible.Link
        Accessible.name: text
        ToolTip.visible: hover.hovered
        ToolTip.delay: 700
        ToolTip.text: "Support Kelvane MIDI on Ko-fi"

        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: root.supportRequested()
        }
    }
}
