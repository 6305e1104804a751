import QtQuick
import QtQuick.Controls

// The calibration wizard's coloured answer button (the answer button style):
// white semibold text on a rounded fill, fainter while pressed.
Button {
    id: button

    property color fillColor: Theme.green

    font: Theme.bodySemibold
    topPadding: 6
    bottomPadding: 6
    leftPadding: 12
    rightPadding: 12
    implicitWidth: Math.max(54, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Label {
        text: button.text
        font: button.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 6
        color: button.fillColor
        opacity: button.down ? 0.75 : 1
    }
    FocusRing { control: button }
}
