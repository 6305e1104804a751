import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A collapsible section in a rounded box: bold title, a small trailing view
// at the right end of the title row, and the body below. Dimming only draws
// the box fainter; the controls inside keep their own enabling.
Rectangle {
    id: root

    property string title
    property bool expanded: false
    property bool dimmed: false
    property Component trailing
    default property Component content

    signal toggled()

    implicitHeight: disclosure.height + 28
    radius: 11
    color: Theme.primaryAt(0.025)
    border.color: Theme.primaryAt(0.1)
    border.width: 1
    opacity: dimmed ? 0.48 : 1

    FullWidthDisclosure {
        id: disclosure
        x: 14
        y: 14
        width: root.width - 28
        expanded: root.expanded
        contentTopPadding: 12
        content: root.content
        toggleObjectName: root.objectName !== "" ? root.objectName + "Toggle" : ""
        onToggled: root.toggled()
        label: RowLayout {
            Label {
                text: root.title
                font: Theme.title3
            }
            Item { Layout.fillWidth: true }
            Loader { sourceComponent: root.trailing }
        }
    }
}
