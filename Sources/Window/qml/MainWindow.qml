import QtQuick
import QtQuick.Controls
import KelvaneMIDI

// The single main window: fixed width, its height fitted to the content by
// the shell, no maximise and no full screen.
ApplicationWindow {
    id: window

    required property AppState appState
    required property ShellActions shell
    required property DisclosureFlags disclosures
    readonly property real measuredHeight: content.measuredHeight

    title: "Kelvane MIDI"
    width: 720
    height: 400
    visible: false
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint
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
        onHeightReported: (height) => window.shell.fitWindowToContent(height)
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.shell.quit()
    }
}
