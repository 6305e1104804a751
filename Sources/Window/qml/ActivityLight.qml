import QtQuick
import QtQuick.Controls

// A small light with its caption: lit while MIDI passes this way.
Row {
    id: root

    property string text
    property bool lit: false

    spacing: 4
    Accessible.role: Accessible.Indicator
    Accessible.checked: lit

    Rectangle {
        objectName: root.objectName !== "" ? root.objectName + "Lamp" : ""
        width: 7
        height: 7
        radius: 3.5
        anchors.verticalCenter: parent.verticalCenter
        color: root.lit ? Theme.green : Theme.primaryAt(0.15)
    }
    Label {
        text: root.text
        font: Theme.small
        color: Theme.secondary
        anchors.verticalCenter: parent.verticalCenter
    }
}
