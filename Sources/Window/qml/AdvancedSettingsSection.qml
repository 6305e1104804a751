import QtQuick
import QtQuick.Controls
import KelvaneMIDI

// Output rate, the 96 kHz pulse strategy, the Note Off form, and starting
// without a click.
BoxedDisclosure {
    id: root

    property AppState appState
    property ShellActions shell

    title: "Advanced settings"
    trailing: Label {
        objectName: "advancedSummary"
        text: root.appState.advancedSummary
        font: Theme.caption
        color: Theme.secondary
    }

    Column {
        width: parent.width
        spacing: 12

        SegmentedPicker {
            objectName: "ratePicker"
            label: "Sample rate"
            segmentsWidth: 200
            segments: [{ text: "96 kHz", value: 96000 }, { text: "192 kHz", value: 192000 }]
            value: root.appState.sampleRate
            enabled: !root.appState.running && !root.appState.busy
            onActivated: (value) => root.appState.sampleRate = value
        }
        WrappingLabel {
            width: parent.width
            text: "Stop the adapter to change device or rate. Pulse strategy and Note Off mode apply live."
            font: Theme.caption
            color: Theme.secondary
        }
        LabeledPicker {
            objectName: "strategyPicker"
            label: "96 kHz pulse strategy"
            model: root.appState.pulseStrategyTitles
            currentIndex: root.appState.pulseStrategy
            enabled: !root.appState.busy
            onActivated: (index) => root.appState.pulseStrategy = index
        }
        WrappingLabel {
            width: parent.width
            objectName: "strategyDescription"
            text: (root.appState.pulseStrategyDescriptions[root.appState.pulseStrategy] || "")
                  + " This setting does not alter 192 kHz timing."
            font: Theme.caption
            color: Theme.secondary
        }
        SegmentedPicker {
            objectName: "noteOffPicker"
            label: "Note Off"
            segments: [{ text: "Standard 0x8n", value: false }, { text: "Note On, velocity 0", value: true }]
            value: root.appState.velocityZero
            onActivated: (value) => root.appState.velocityZero = value
        }
        WrappingLabel {
            width: parent.width
            text: "Amplitude and message spacing are set in Calibration. Inter-message idle is fixed at zero."
            font: Theme.caption
            color: Theme.secondary
        }
        CheckBox {
            id: startOnLaunch
            objectName: "startOnLaunchCheck"
            text: "Start the adapter when the application opens"
            font: Theme.body
            checked: root.appState.startOnLaunch
            onToggled: root.appState.startOnLaunch = checked
            FocusRing { control: startOnLaunch }
        }
        CheckBox {
            id: openAtLogin
            objectName: "openAtLoginCheck"
            text: "Open at login"
            font: Theme.body
            checked: root.shell.openAtLogin
            onToggled: root.shell.openAtLogin = checked
            FocusRing { control: openAtLogin }
        }
        WrappingLabel {
            width: parent.width
            text: "At login the application opens to its tray icon where the desktop has a tray, and starts the "
                  + "adapter with the output and rate above when the first box is ticked."
            font: Theme.caption
            color: Theme.secondary
        }
    }
}
