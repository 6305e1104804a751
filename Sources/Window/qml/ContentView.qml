import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import KelvaneMIDI

// The whole content of the main window, top to bottom. It keeps no adapter
// state of its own; the four disclosure flags live in the settings.
ScrollView {
    id: root

    property AppState appState
    property ShellActions shell
    property DisclosureFlags disclosures

    // The padded column's height, reported to the window on every change.
    readonly property real measuredHeight: column.height + 40
    signal heightReported(real height)
    onMeasuredHeightChanged: heightReported(measuredHeight)

    readonly property string connectionTitle: appState.busy ? "Updating adapter…"
                                              : !appState.portReady ? "MIDI port unavailable"
                                              : !appState.running ? "Adapter paused"
                                              : appState.activity ? "Receiving MIDI"
                                              : "Listening for MIDI"
    // Busy wins in the title, a missing port in the colour.
    readonly property color connectionColor: !appState.portReady ? Theme.orange
                                             : appState.running && !appState.busy ? Theme.green
                                             : Theme.secondary
    readonly property bool volumeWarning: appState.volumeWarning
    readonly property bool calibrationEnabled: appState.calibrationEnabled

    contentWidth: 720
    contentHeight: measuredHeight
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    // In sight whenever the page is taller than the window, not only on hover.
    // Judged from the shown window's own height: the view takes that only on
    // the first resize event, and a bar judged before flashes at launch.
    ScrollBar.vertical.policy: root.Window.visibility !== Window.Hidden && contentHeight > root.Window.height
                               ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

    // The page scrolls to whatever the keyboard moves to (and only then: focus
    // given at launch or by a click must not move the page).
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            const focused = root.Window.window ? root.Window.window.activeFocusItem as T.Control : null
            if (!focused || (focused.focusReason !== Qt.TabFocusReason && focused.focusReason !== Qt.BacktabFocusReason))
                return
            const page = root.contentItem as Flickable
            let inside = false
            for (let item = focused; item && !inside; item = item.parent)
                inside = item === page.contentItem
            if (!inside)
                return
            const top = page.contentItem.mapFromItem(focused, 0, 0).y - 12
            const bottom = top + focused.height + 24
            if (top < page.contentY)
                page.contentY = Math.max(0, top)
            else if (bottom > page.contentY + page.height)
                page.contentY = Math.min(page.contentHeight - page.height, bottom - page.height)
        }
    }

    Item {
        implicitWidth: 720
        implicitHeight: root.measuredHeight

        Column {
            id: column
            objectName: "contentColumn"
            x: 20
            y: 20
            width: 680
            spacing: 16

            Header {
                width: parent.width
            }
            ConnectionCard {
                objectName: "connectionCard"
                appState: root.appState
                connectionTitle: root.connectionTitle
                connectionColor: root.connectionColor
                volumeWarning: root.volumeWarning
                width: parent.width
                onOpenSoundSettings: root.shell.openSoundSettings()
            }
            ControlBlock {
                appState: root.appState
                width: parent.width
            }
            UnsupportedRateWarning {
                objectName: "unsupportedRateWarning"
                visible: text !== ""
                text: root.appState.rateWarning
                width: parent.width
            }
            RepeatBanner {
                objectName: "repeatBanner"
                visible: root.appState.repeating
                width: parent.width
                onStopRequested: root.appState.toggleDiagnostic()
            }
            CalibrationSection {
                objectName: "calibrationSection"
                appState: root.appState
                expanded: root.disclosures.calibration
                calibrationEnabled: root.calibrationEnabled
                width: parent.width
                onToggled: root.disclosures.calibration = !root.disclosures.calibration
            }
            TestingSection {
                objectName: "testingSection"
                appState: root.appState
                expanded: root.disclosures.tests
                width: parent.width
                onToggled: root.disclosures.tests = !root.disclosures.tests
            }
            AdvancedSettingsSection {
                objectName: "advancedSection"
                appState: root.appState
                shell: root.shell
                expanded: root.disclosures.advanced
                width: parent.width
                onToggled: root.disclosures.advanced = !root.disclosures.advanced
            }
            DiagnosticsSection {
                objectName: "diagnosticsSection"
                appState: root.appState
                expanded: root.disclosures.diagnostics
                width: parent.width
                onToggled: root.disclosures.diagnostics = !root.disclosures.diagnostics
            }
            Footer {
                width: parent.width
                onSupportRequested: root.shell.openDonationPage()
            }
        }
    }
}
