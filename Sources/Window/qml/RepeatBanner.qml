import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown while the diagnostic sequence repeats.
RowLayout {
    id: root

    signal stopRequested()

    Symbol {
        symbol: "media-playlist-repeat"
        color: Theme.primary
    }
    Label {
        text: qsTr("Diagnostic sequence is repeating")
        font: Theme.caption
    }
    Item { Layout.fillWidth: true }
    Button {
        objectName: "stopDiagnosticButton"
        text: qsTr("Stop diagnostic")
        font: Theme.caption
        onClicked: root.stopRequested()
    }
}
