import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Who the adapter is.
RowLayout {
    spacing: 12

    Image {
        source: "icons/kelvane-midi.svg"
        sourceSize.width: 80
        sourceSize.height: 80
        fillMode: Image.PreserveAspectFit
        Layout.preferredWidth: 40
        Layout.preferredHeight: 40
        Accessible.ignored: true
    }
    ColumnLayout {
        spacing: 3
        Label {
            objectName: "appTitle"
            text: qsTr("Kelvane MIDI")
            font: Theme.title2
        }
        Label {
            text: qsTr("Virtual MIDI → TRS MIDI adapter")
            font: Theme.caption
            color: Theme.secondary
        }
    }
    Item { Layout.fillWidth: true }
}
