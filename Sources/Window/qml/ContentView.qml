import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import KelvaneMIDI

// The whole content of the main window, top to bottom, at most 720 wide and
// centred in a wider window. It keeps no adapter state of its own; the four
// disclosure flags live in the settings.
ScrollView {
    id: root

    property AppState appState
    property ShellActions shell
    property DisclosureFlags disclosures

    // The padded column's height.
    readonly property real measuredHeight: column.height + 40

    contentWidth: availableWidth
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
        implicitWidth: root.availableWidth
        implicitHeight: root.measuredHeight

        // As wide as the window allows, up to 720 with its padding; the
        // scroll bar lives in the padding.
        Column {
            id: column
            objectName: "contentColumn"
            width: Math.min(root.Window.width, 720) - 40
            x: (root.availableWidth - width) / 2
            y: 20
            spacing: 16

            Header {
                width: parent.width
            }
            ConnectionCard {
                objectName: "connectionCard"
                adapter: root.appState.adapter
                devices: root.appState.devices
                settings: root.appState.settings
                traffic: root.appState.traffic
                width: parent.width
                onOpenSoundSettings: root.shell.openSoundSettings()
            }
            ControlBlock {
                adapter: root.appState.adapter
                settings: root.appState.settings
                tests: root.appState.tests
                traffic: root.appState.traffic
                otherSound: root.appState.otherSound
                width: parent.width
            }
            WrappingLabel {
                objectName: "unsupportedRateWarning"
                visible: text !== ""
                text: root.appState.devices.rateWarning
                font: Theme.caption
                color: Theme.orange
                width: parent.width
            }
            RepeatBanner {
                objectName: "repeatBanner"
                visible: root.appState.tests.repeating
                width: parent.width
                onStopRequested: root.appState.tests.toggleDiagnostic()
            }
            CalibrationSection {
                objectName: "calibrationSection"
                calibration: root.appState.calibration
                settings: root.appState.settings
                adapter: root.appState.adapter
                expanded: root.disclosures.calibration
                width: parent.width
                onToggled: root.disclosures.calibration = !root.disclosures.calibration
            }
            TestingSection {
                objectName: "testingSection"
                tests: root.appState.tests
                settings: root.appState.settings
                adapter: root.appState.adapter
                expanded: root.disclosures.tests
                width: parent.width
                onToggled: root.disclosures.tests = !root.disclosures.tests
            }
            AdvancedSettingsSection {
                objectName: "advancedSection"
                settings: root.appState.settings
                devices: root.appState.devices
                adapter: root.appState.adapter
                shell: root.shell
                expanded: root.disclosures.advanced
                width: parent.width
                onToggled: root.disclosures.advanced = !root.disclosures.advanced
            }
            DiagnosticsSection {
                objectName: "diagnosticsSection"
                traffic: root.appState.traffic
                log: root.appState.log
                line: root.appState.line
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
