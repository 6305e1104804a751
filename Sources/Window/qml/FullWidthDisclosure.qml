import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A row with a chevron that shows or hides the content below it. The whole
// row is the hit area. The open state belongs to the owner: a click only
// emits toggled(). The content exists only while it is shown: a closed
// section costs no memory and no bindings.
Column {
    id: root

    property bool expanded: false
    property Component label
    property string toggleObjectName: ""
    property real contentTopPadding: 0
    default property Component content

    signal toggled()

    spacing: 0

    AbstractButton {
        id: row
        objectName: root.toggleObjectName
        width: root.width
        padding: 0
        focusPolicy: Qt.TabFocus
        background: Item {}
        contentItem: RowLayout {
            spacing: 6
            Symbol {
                symbol: root.expanded ? "pan-down" : "pan-end"
                size: 10
                Layout.preferredWidth: 12
                Layout.alignment: Qt.AlignVCenter
            }
            Loader {
                sourceComponent: root.label
                Layout.fillWidth: true
            }
        }
        Accessible.role: Accessible.Button
        Accessible.description: root.expanded ? qsTr("Expanded") : qsTr("Collapsed")
        onClicked: root.toggled()
        FocusRing { control: row }
    }

    Item {
        visible: root.expanded
        width: 1
        height: root.contentTopPadding
    }
    Loader {
        active: root.expanded
        visible: active
        width: root.width
        sourceComponent: root.content
    }
}
