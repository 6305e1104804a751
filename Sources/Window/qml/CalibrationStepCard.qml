import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// One step of the calibration wizard: numbered header, the step's control,
// and the play button with the question after a test.
Rectangle {
    id: root

    property int step: 1
    // Where the wizard is: a step already answered "yes" shows a tick, the
    // step to do now a blue frame.
    property int cardState: Calibration.Waiting
    readonly property bool done: cardState === Calibration.Done
    readonly property bool current: cardState === Calibration.Current
    // Its test waits for "Did it work?".
    property bool asked: false
    // The adapter can play the test.
    property bool usable: false
    property string title
    property string subtitle
    property string playTitle
    default property alias content: controlColumn.data

    signal play()
    signal yes()
    signal no()

    implicitHeight: layout.height + 28
    radius: 9
    color: Theme.primaryAt(0.025)
    border.color: current ? Theme.kelvaneBlue : Theme.primaryAt(0.08)
    border.width: current ? 2 : 1

    Column {
        id: layout
        x: 14
        y: 14
        width: root.width - 28
        spacing: 12

        Item {
            width: parent.width
            height: Math.max(badge.height, heading.height)
            Rectangle {
                id: badge
                objectName: root.objectName + "Badge"
                readonly property string mark: root.done ? "✓" : String(root.step)
                width: 34
                height: 34
                radius: 17
                color: root.done ? Theme.green : root.current ? Theme.kelvaneBlue : Theme.primaryAt(0.35)
                Accessible.role: Accessible.StaticText
                Accessible.name: root.done ? qsTr("Step %1, done").arg(root.step)
                                           : root.current ? qsTr("Step %1, current").arg(root.step)
                                                          : qsTr("Step %1").arg(root.step)
                Label {
                    anchors.centerIn: parent
                    text: badge.mark
                    font: Theme.headline
                    color: "white"
                }
            }
            Column {
                id: heading
                x: badge.width + 10
                width: parent.width - x
                spacing: 2
                Label {
                    text: root.title
                    font: Theme.headline
                }
                WrappingLabel {
                    width: parent.width
                    text: root.subtitle
                    font: Theme.caption
                    color: Theme.secondary
                }
            }
        }

        Column {
            width: parent.width
            spacing: 10

            Column {
                id: controlColumn
                width: parent.width
            }

            RowLayout {
                objectName: root.objectName + "Actions"
                spacing: 12
                enabled: root.usable
                anchors.horizontalCenter: parent.horizontalCenter

                Button {
                    id: play
                    objectName: root.objectName + "Play"
                    text: root.playTitle
                    font: Theme.body
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 6
                    bottomPadding: 6
                    implicitWidth: Math.max(130, implicitContentWidth + leftPadding + rightPadding)
                    contentItem: Item {
                        implicitWidth: children[0].implicitWidth
                        implicitHeight: children[0].implicitHeight
                        Row {
                            anchors.centerIn: parent
                            spacing: 6
                            Symbol {
                                symbol: "media-playback-start"
                                size: 11
                                color: "white"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                text: play.text
                                font: play.font
                                color: "white"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                    background: Rectangle {
                        radius: 6
                        color: Theme.kelvaneBlue
                        opacity: !play.enabled ? 0.35 : (play.down ? 0.8 : 1)
                    }
                    onClicked: root.play()
                    FocusRing { control: play }
                }
                Label {
                    objectName: root.objectName + "Question"
                    visible: root.asked
                    text: qsTr("Did it work?")
                    font: Theme.bodyMedium
                }
                AnswerButton {
                    objectName: root.objectName + "Yes"
                    visible: root.asked
                    text: qsTr("Yes")
                    fillColor: Theme.green
                    onClicked: root.yes()
                }
                AnswerButton {
                    objectName: root.objectName + "No"
                    visible: root.asked
                    text: qsTr("No")
                    fillColor: Theme.red
                    onClicked: root.no()
                }
            }
        }
    }
}
