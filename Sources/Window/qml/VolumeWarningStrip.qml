import QtQuick
import QtQuick.Controls

// Tells why calibration is unavailable while the output is muted or below
// full volume, and offers the desktop's sound settings.
Rectangle {
    id: root

    property bool muted: false
    property string text

    signal openSoundSettings()

    implicitHeight: Math.max(message.height, settingsButton.height) + 16
    radius: 7
    color: Theme.withAlpha(Theme.orange, 0.1)

    Symbol {
        id: icon
        objectName: "volumeWarningSymbol"
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        symbol: root.muted ? "audio-volume-muted" : "audio-volume-high"
        color: Theme.orange
    }
    WrappingLabel {
        id: message
        objectName: "volumeWarningText"
        x: icon.x + icon.width + 8
        width: settingsButton.x - 8 - x
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        font: Theme.caption
        color: Theme.orange
    }
    Button {
        id: settingsButton
        objectName: "openSoundSettingsButton"
        x: root.width - width - 8
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Open Sound Settings")
        font: Theme.caption
        palette.buttonText: Theme.orange
        onClicked: root.openSoundSettings()
    }
}
