import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A pop-up picker with its label drawn before it.
RowLayout {
    id: root

    property string label
    property alias model: box.model
    property alias textRole: box.textRole
    property alias currentIndex: box.currentIndex
    readonly property alias currentText: box.currentText
    // Total width including the label; natural when 0.
    property real totalWidth: 0

    signal activated(int index)

    spacing: 6
    width: totalWidth > 0 ? totalWidth : implicitWidth
    Layout.preferredWidth: totalWidth > 0 ? totalWidth : implicitWidth
    Layout.fillWidth: false

    Label {
        text: root.label
        font: Theme.body
        opacity: root.enabled ? 1 : 0.5
    }
    ComboBox {
        id: box
        objectName: root.objectName !== "" ? root.objectName + "Box" : ""
        font: Theme.body
        implicitContentWidthPolicy: ComboBox.WidestText
        Layout.fillWidth: true
        Accessible.name: root.label
        onActivated: (index) => root.activated(index)
    }
}
