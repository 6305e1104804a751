import QtQuick
import QtQuick.Controls
import KelvaneMIDI

// Output rate, the 96 kHz pulse strategy, the Note Off form, and starting
// without a click: each under its own name, with a plain line on what it does
// and when to change it.
BoxedDisclosure {
    id: root

    property SettingsModel settings
    property DeviceList devices
    property Adapter adapter
    property ShellActions shell

    title: qsTr("Advanced settings")
    trailing: Label {
        objectName: "advancedSummary"
        text: root.settings.advancedSummary
        font: Theme.caption
        color: Theme.secondary
    }

    Column {
        width: parent.width
        spacing: 12

        SegmentedPicker {
            objectName: "ratePicker"
            label: qsTr("Sample rate")
            segmentsWidth: 200
            segments: root.settings.rateChoices
            currentIndex: root.settings.rateIndex
            // The output's rate is set when the line starts.
            enabled: !root.devices.held
            onActivated: (index) => root.settings.rateIndex = index
        }
        SettingHelp {
            objectName: "rateHelp"
            width: parent.width
            text: qsTr("How finely the signal is drawn. 96 kHz suits almost every output; choose 192 kHz when the output offers it and an instrument misses or garbles notes at 96 kHz. Stop the adapter to change it.")
        }
        LabeledPicker {
            objectName: "strategyPicker"
            label: qsTr("96 kHz pulse strategy")
            model: root.settings.pulseStrategyTitles
            currentIndex: root.settings.pulseStrategy
            enabled: !root.adapter.busy
            onActivated: (index) => root.settings.pulseStrategy = index
        }
        SettingHelp {
            objectName: "strategyHelp"
            width: parent.width
            text: qsTr("How each bit is fitted to whole samples at 96 kHz, which the MIDI speed does not divide evenly. Keep the first; try another only when an instrument drops or garbles notes at 96 kHz. It applies at once.")
        }
        WrappingLabel {
            width: parent.width
            objectName: "strategyDescription"
            text: root.settings.pulseStrategyDescription
            font: Theme.caption2
            color: Theme.secondary
        }
        SegmentedPicker {
            objectName: "noteOffPicker"
            label: qsTr("Note Off")
            segments: root.settings.noteOffForms
            currentIndex: root.settings.noteOffIndex
            onActivated: (index) => root.settings.noteOffIndex = index
        }
        SettingHelp {
            objectName: "noteOffHelp"
            width: parent.width
            text: qsTr("How a released key is sent. Keep Standard; choose Note On, velocity 0 only when notes hang on an instrument that expects that form. It applies at once.")
        }
        WrappingLabel {
            width: parent.width
            text: qsTr("Amplitude and message spacing are set in Calibration. Inter-message idle is fixed at zero.")
            font: Theme.caption
            color: Theme.secondary
        }
        CheckBox {
            id: startOnLaunch
            objectName: "startOnLaunchCheck"
            text: qsTr("Start the adapter when the application opens")
            font: Theme.body
            checked: root.settings.startOnLaunch
            onToggled: root.settings.startOnLaunch = checked
            FocusRing { control: startOnLaunch }
        }
        SettingHelp {
            objectName: "startOnLaunchHelp"
            width: parent.width
            text: qsTr("Saves the click before a performance: the adapter starts with the output and rate above as soon as the window opens.")
        }
        CheckBox {
            id: openAtLogin
            objectName: "openAtLoginCheck"
            text: qsTr("Open at login")
            font: Theme.body
            checked: root.shell.openAtLogin
            onToggled: root.shell.openAtLogin = checked
            FocusRing { control: openAtLogin }
        }
        SettingHelp {
            objectName: "openAtLoginHelp"
            width: parent.width
            text: qsTr("At login the application opens to its tray icon where the desktop has a tray, and starts the adapter with the output and rate above when the first box is ticked. Tick it for a computer that is only the synthesizer's.")
        }
    }
}
