import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A segmented control: joined segments, one selected, with an optional label
// drawn beside them. Choosing a segment emits activated(index).
RowLayout {
    id: root

    property string label: ""
    property list<string> segments
    property int currentIndex: -1
    // Width of the joined segments; their natural width when 0.
    property real segmentsWidth: 0

    signal activated(int index)

    spacing: 8

    Label {
        visible: root.label !== ""
        text: root.label
        font: Theme.body
        opacity: root.enabled ? 1 : 0.5
    }

    Rectangle {
        id: frame
        readonly property real naturalSegment: {
            let widest = 0
            for (let i = 0; i < repeater.count; ++i)
                widest = Math.max(widest, repeater.itemAt(i) ? repeater.itemAt(i).implicitWidth : 0)
            return widest
        }
        Layout.preferredWidth: root.segmentsWidth > 0 ? root.segmentsWidth
                                                      : naturalSegment * root.segments.length + 2
        implicitHeight: 24
        radius: 5
        color: Theme.primaryAt(0.04)
        border.color: Theme.primaryAt(0.22)
        border.width: 1
        opacity: root.enabled ? 1 : 0.5

        Row {
            anchors.fill: parent
            anchors.margins: 1
            Repeater {
                id: repeater
                model: root.segments
                delegate: AbstractButton {
                    id: segment
                    required property string modelData
                    required property int index
                    readonly property bool selected: root.currentIndex === index
                    objectName: root.objectName !== "" ? root.objectName + "Segment" + index : ""
                    width: parent.width / root.segments.length
                    height: parent.height
                    implicitWidth: implicitContentWidth + 24
                    text: modelData
                    checkable: false
                    Accessible.role: Accessible.RadioButton
                    Accessible.checked: selected
                    background: Rectangle {
                        radius: 4
                        color: segment.selected ? Theme.kelvaneBlue
                                                : (segment.down ? Theme.primaryAt(0.08) : "transparent")
                    }
                    contentItem: Label {
                        text: segment.text
                        font: Theme.body
                        color: segment.selected ? "white" : Theme.primary
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    onClicked: root.activated(index)
                    FocusRing { control: segment }
                }
            }
        }
    }
}
