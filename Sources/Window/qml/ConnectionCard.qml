import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// Whether the adapter is connected and forwarding, whether MIDI comes in and
// goes out now, where the MIDI comes from and where the signal goes.
Rectangle {
    id: root

    property Adapter adapter
    property DeviceList devices
    property SettingsModel settings
    property Traffic traffic

    signal openSoundSettings()

    implicitHeight: layout.height + 32
    radius: 10
    color: Theme.primaryAt(0.035)

    Column {
        id: layout
        x: 16
        y: 16
        width: root.width - 32
        spacing: 16

        RowLayout {
            width: parent.width
            spacing: 8
            Rectangle {
                objectName: "connectionDot"
                color: Theme.toneColor(root.adapter.connectionTone)
                radius: 4.5
                Layout.preferredWidth: 9
                Layout.preferredHeight: 9
            }
            Label {
                objectName: "connectionTitle"
                text: root.adapter.connectionTitle
                font: Theme.headline
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            ActivityLight {
                objectName: "midiInLight"
                text: qsTr("IN")
                lit: root.traffic.midiIn
                Accessible.name: qsTr("MIDI coming in")
            }
            ActivityLight {
                objectName: "midiOutLight"
                text: qsTr("OUT")
                lit: root.traffic.midiOut
                Accessible.name: qsTr("MIDI going out on the line")
            }
            Label {
                objectName: "outputOnLabel"
                visible: root.adapter.running
                text: qsTr("OUTPUT ON")
                font: Theme.small
                color: Theme.secondary
                Layout.leftMargin: 4
            }
        }

        // Source, arrow, destination: two equal columns either side of the arrow.
        Item {
            id: route
            readonly property real gap: 18
            readonly property real columnWidth: (width - 2 * gap - arrow.width) / 2
            width: parent.width
            height: Math.max(source.height, destination.height, arrow.y + arrow.height)

            Column {
                id: source
                width: route.columnWidth
                spacing: 6
                FieldCaption { text: qsTr("VIRTUAL MIDI OUTPUT") }
                Row {
                    spacing: 6
                    Symbol {
                        symbol: "piano-keys"
                        size: 18
                        color: Theme.primary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    TextEdit {
                        objectName: "destinationName"
                        text: "Kelvane MIDI Out"
                        font: Theme.routeName
                        color: Theme.primary
                        readOnly: true
                        selectByMouse: true
                        selectionColor: Theme.kelvaneBlue
                        selectedTextColor: "white"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                WrappingLabel {
                    width: parent.width
                    text: qsTr("Available as a MIDI output in your DAW or MIDI app.")
                    font: Theme.caption
                    color: Theme.secondary
                }
            }

            Symbol {
                id: arrow
                x: route.columnWidth + route.gap
                y: 30
                symbol: "go-next"
                size: 16
            }

            Column {
                id: destination
                x: arrow.x + arrow.width + route.gap
                width: route.columnWidth
                spacing: 6
                FieldCaption { text: qsTr("AUDIO OUTPUT DEVICE") }
                ComboBox {
                    id: devicePicker
                    objectName: "devicePicker"
                    width: parent.width
                    model: root.devices
                    textRole: "name"
                    currentIndex: root.devices.selectedIndex
                    displayText: root.devices.pickerText
                    enabled: !root.devices.held
                    font: Theme.body
                    Accessible.name: qsTr("Audio output device")
                    onActivated: (index) => root.devices.selectedIndex = index
                    // Long names end in an ellipsis, and show whole on hover.
                    hoverEnabled: true
                    ToolTip.visible: hovered && (contentItem as Label).truncated
                    ToolTip.text: displayText
                    ToolTip.delay: 500
                    contentItem: Label {
                        objectName: "devicePickerText"
                        leftPadding: 6
                        rightPadding: devicePicker.indicator ? devicePicker.indicator.width + devicePicker.spacing : 0
                        text: devicePicker.displayText
                        font: devicePicker.font
                        color: devicePicker.palette.buttonText
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                    }
                    // Each output with the programs playing into it, which would mix into the line.
                    delegate: ItemDelegate {
                        id: entry
                        required property string name
                        required property string others
                        required property string tooltip
                        required property int index
                        width: ListView.view ? ListView.view.width : devicePicker.width
                        text: name
                        font: devicePicker.font
                        highlighted: devicePicker.highlightedIndex === index
                        hoverEnabled: true
                        contentItem: Column {
                            Label {
                                width: parent.width
                                text: entry.name
                                font: entry.font
                                elide: Text.ElideRight
                            }
                            Label {
                                width: parent.width
                                visible: text !== ""
                                text: entry.others
                                font: Theme.caption
                                color: Theme.orange
                                elide: Text.ElideRight
                            }
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: tooltip
                        ToolTip.delay: 500
                    }
                }
                WrappingLabel {
                    objectName: "adapterSummary"
                    width: parent.width
                    text: root.settings.adapterSummary
                    font: Theme.caption
                    color: Theme.secondary
                }
                // The line is tied to this output: a move made in the desktop's sound settings is refused.
                WrappingLabel {
                    objectName: "outputHeldNote"
                    width: parent.width
                    visible: root.adapter.running
                    text: qsTr("The signal stays on this output while the adapter runs; the sound settings cannot move it. Stop the adapter to choose another.")
                    font: Theme.caption
                    color: Theme.secondary
                }
                VolumeWarningStrip {
                    objectName: "volumeWarningStrip"
                    width: parent.width
                    visible: root.devices.volumeWarning
                    muted: root.devices.outputMuted
                    text: root.devices.volumeWarningText
                    onOpenSoundSettings: root.openSoundSettings()
                }
            }
        }
    }
}
