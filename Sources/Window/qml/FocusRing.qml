import QtQuick
import QtQuick.Templates as T

// A clear ring around a control reached with the keyboard. Controls drawn in
// the window's own look have no focus hint of their own.
Rectangle {
    required property T.Control control
    property real gap: 3

    objectName: "focusRing"
    visible: control.visualFocus
    x: -gap
    y: -gap
    width: control.width + 2 * gap
    height: control.height + 2 * gap
    radius: 6 + gap
    color: "transparent"
    border.width: 2
    border.color: Theme.kelvaneBlue
    z: 1
}
