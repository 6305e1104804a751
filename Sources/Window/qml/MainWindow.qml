import QtQuick
import QtQuick.Controls
import KelvaneMIDI

// The single main window. The shell gives it its size and place when it
// opens; from then on the user does, and the content scrolls inside it.
ApplicationWindow {
    id: window

    required property AppState appState
    required property ShellActions shell
    required property DisclosureFlags disclosures
    // The content's own height, for the window's size when it opens.
    readonly property real measuredHeight: content.measuredHeight

    title: qsTr("Kelvane MIDI")
    width: 720
    height: 400
    visible: false
    // The accent of prominent controls, sliders and selections.
    palette.highlight: Theme.kelvaneBlue
    palette.highlightedText: "white"

    ContentView {
        id: content
        objectName: "contentView"
        anchors.fill: parent
        appState: window.appState
        shell: window.shell
        disclosures: window.disclosures
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.shell.quit()
    }
}
