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
        text: qsTr("Experimental transport. Kelvane MIDI drives a TRS MIDI input from a headphone output and is not electrically compliant with the MIDI specification. Compatibility is not guaranteed.")
        font: Theme.caption2
        color: Theme.secondary
    }
    // A link the keyboard reaches too: Tab, then Space or Enter.
    AbstractButton {
        id: link
        objectName: "supportLink"
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Buy me a beer")
        padding: 2
        focusPolicy: Qt.StrongFocus
        font.family: Theme.caption.family
        font.pointSize: Theme.caption.pointSize
        font.underline: link.hovered || link.visualFocus
        Accessible.role: Accessible.Link
        Accessible.name: text
        ToolTip.visible: link.hovered
        ToolTip.delay: 700
        ToolTip.text: qsTr("Support Kelvane MIDI on Ko-fi")
        background: Item {}
        contentItem: Label {
            text: link.text
            font: link.font
            color: Theme.kelvaneBlue
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
        Keys.onReturnPressed: link.clicked()
        Keys.onEnterPressed: link.clicked()
        onClicked: root.supportRequested()
        FocusRing { control: link }
    }
}
