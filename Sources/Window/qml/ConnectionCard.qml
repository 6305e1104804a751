import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// Whether the adapter is connected and forwarding, where the MIDI comes from
// and where the signal goes.
Rectangle {
    id: root

    property AppState appState
    property string connectionTitle
    property color connectionColor
    property bool volumeWarning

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
                color: root.connectionColor
                radius: 4.5
                Layout.preferredWidth: 9
                Layout.preferredHeight: 9
            }
            Label {
                objectName: "connectionTitle"
                text: root.connectionTitle
                font: Theme.headline
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "outputOnLabel"
                visible: root.appState.running
                text: "OUTPUT ON"
                font: Theme.small
                color: Theme.secondary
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
                FieldCaption { text: "VIRTUAL MIDI OUTPUT" }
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
                    text: "Available as a MIDI output in your DAW or MIDI app."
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
                FieldCaption { text: "AUDIO OUTPUT DEVICE" }
                ComboBox {
                    id: devicePicker
                    objectName: "devicePicker"
                    readonly property var entries: root.appState.devices.length > 0 ? root.appState.devices
                                                   : [{ name: root.appState.devicesKnown ? "No stereo output devices"
                                                                                        : "Looking for outputs…",
                                                        id: 0, others: "" }]
                    width: parent.width
                    model: entries
                    textRole: "name"
                    valueRole: "id"
                    currentIndex: {
                        for (let i = 0; i < entries.length; ++i) {
                            if (entries[i].id === root.appState.selectedDevice)
                                return i
                        }
                        return -1
                    }
                    enabled: !root.appState.running && !root.appState.busy
                    font: Theme.body
                    Accessible.name: "Audio output device"
                    onActivated: (index) => root.appState.selectedDevice = entries[index].id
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
                        required property var modelData
                        required property int index
                        width: ListView.view ? ListView.view.width : devicePicker.width
                        text: modelData.name
                        font: devicePicker.font
                        highlighted: devicePicker.highlightedIndex === index
                        hoverEnabled: true
                        contentItem: Column {
                            Label {
                                width: parent.width
                                text: entry.text
                                font: entry.font
                                elide: Text.ElideRight
                            }
                            Label {
                                width: parent.width
                                visible: text !== ""
                                text: entry.modelData.others ? "Also playing: " + entry.modelData.others : ""
                                font: Theme.caption
                                color: Theme.orange
                                elide: Text.ElideRight
                            }
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: modelData.name + (modelData.others ? "\nAlso playing: " + modelData.others : "")
                        ToolTip.delay: 500
                    }
                }
                WrappingLabel {
                    objectName: "adapterSummary"
                    width: parent.width
                    text: root.appState.adapterSummary
                    font: Theme.caption
                    color: Theme.secondary
                }
                // The line is tied to this output: a move made in the desktop's sound settings is refused.
                WrappingLabel {
                    objectName: "outputHeldNote"
                    width: parent.width
                    visible: root.appState.running
                    text: "The signal stays on this output while the adapter runs; the sound settings cannot move it. Stop the adapter to choose another."
                    font: Theme.caption
                    color: Theme.secondary
                }
                VolumeWarningStrip {
                    objectName: "volumeWarningStrip"
                    width: parent.width
                    visible: root.volumeWarning
                    muted: root.appState.outputMuted
                    text: root.appState.volumeWarningText
                    onOpenSoundSettings: root.openSoundSettings()
                }
            }
        }
    }
}
