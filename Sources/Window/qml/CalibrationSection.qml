import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// The two-step calibration wizard: the signal level, then the message spacing.
// Its body works only with the output running at full volume.
Rectangle {
    id: root

    property AppState appState
    property bool expanded: false
    property bool calibrationEnabled: false

    signal toggled()

    readonly property var levels: appState.calibrationLevels

    implicitHeight: layout.height + 28
    radius: 11
    color: Theme.primaryAt(0.025)
    border.color: Theme.primaryAt(0.1)
    border.width: 1

    Column {
        id: layout
        x: 14
        y: 14
        width: root.width - 28
        spacing: 12

        AbstractButton {
            id: calibrationToggle
            objectName: "calibrationToggle"
            width: parent.width
            padding: 0
            focusPolicy: Qt.TabFocus
            background: Item {}
            contentItem: RowLayout {
                spacing: 10
                Symbol {
                    symbol: root.expanded ? "pan-down" : "pan-end"
                    size: 12
                    Layout.preferredWidth: 14
                }
                Label {
                    text: "Calibration"
                    font: Theme.title3
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "calibrationStepLabel"
                    text: root.appState.calibrationDone ? "Done"
                                                        : "Step " + root.appState.calibrationStep + " of 2"
                    font: Theme.caption
                    color: Theme.secondary
                }
            }
            Accessible.role: Accessible.Button
            Accessible.description: root.expanded ? "Expanded" : "Collapsed"
            onClicked: root.toggled()
            FocusRing { control: calibrationToggle }
        }

        // Said at full strength: only what cannot be used is dimmed.
        WrappingLabel {
            objectName: "calibrationHint"
            width: parent.width
            visible: text !== ""
            text: root.appState.calibrationHint
            font: Theme.caption
            color: Theme.orange
        }

        Rectangle {
            visible: root.expanded
            color: Theme.primaryAt(0.12)
            width: parent.width
            height: 1
        }

        Column {
            objectName: "calibrationBody"
            visible: root.expanded
            enabled: root.calibrationEnabled
            opacity: root.calibrationEnabled ? 1 : 0.48
            spacing: 12
            width: parent.width

            RowLayout {
                width: parent.width
                Label {
                    text: "Two quick steps to find reliable settings."
                    font: Theme.body
                    color: Theme.secondary
                }
                Item { Layout.fillWidth: true }
                LabeledPicker {
                    objectName: "calibrationChannelPicker"
                    label: "Channel"
                    totalWidth: 145
                    model: root.appState.channelNames
                    currentIndex: root.appState.channel - 1
                    onActivated: (index) => root.appState.channel = index + 1
                }
                LabeledPicker {
                    objectName: "calibrationNotePicker"
                    label: "Note"
                    totalWidth: 170
                    model: root.appState.noteNames
                    currentIndex: root.appState.calibrationNote
                    onActivated: (index) => root.appState.calibrationNote = index
                }
            }

            CalibrationStepCard {
                objectName: "calibrationCard1"
                appState: root.appState
                step: 1
                title: "Find the signal level"
                subtitle: "Start low. Increase until your instrument plays reliably."
                playTitle: "Play test note"
                width: parent.width
                onYes: root.appState.calibrationPassed()

                Column {
                    spacing: 4
                    width: parent.width
                    RowLayout {
                        spacing: 12
                        width: parent.width
                        Label {
                            text: "Amplitude"
                            font: Theme.body
                            Layout.preferredWidth: 70
                        }
                        Slider {
                            id: amplitudeSlider
                            objectName: "amplitudeSlider"
                            from: 0
                            to: root.levels.length - 1
                            stepSize: 1
                            snapMode: Slider.SnapAlways
                            value: root.appState.amplitudeLevel
                            Layout.fillWidth: true
                            Accessible.name: "Amplitude"
                            onMoved: root.appState.amplitudeLevel = Math.round(value)
                        }
                        Label {
                            objectName: "amplitudeReadout"
                            text: root.appState.amplitudeText
                            font: Theme.body
                            horizontalAlignment: Text.AlignRight
                            Layout.preferredWidth: 48
                        }
                    }
                    // One label under each position of the slider.
                    RowLayout {
                        spacing: 12
                        width: parent.width
                        Item { Layout.preferredWidth: 70; Layout.preferredHeight: 1 }
                        Item {
                            id: scaleRow
                            Layout.fillWidth: true
                            implicitHeight: scaleRepeater.count > 0 && scaleRepeater.itemAt(0)
                                            ? scaleRepeater.itemAt(0).implicitHeight : 0
                            readonly property real firstX: amplitudeSlider.leftPadding
                                                           + amplitudeSlider.handle.width / 2
                            readonly property real span: amplitudeSlider.availableWidth - amplitudeSlider.handle.width
                            Repeater {
                                id: scaleRepeater
                                model: root.levels
                                Label {
                                    required property var modelData
                                    required property int index
                                    text: Math.round(modelData * 100)
                                    font: Theme.caption2
                                    color: Theme.secondary
                                    x: scaleRow.firstX + scaleRow.span * index / Math.max(1, root.levels.length - 1)
                                       - implicitWidth / 2
                                }
                            }
                        }
                        Item { Layout.preferredWidth: 48; Layout.preferredHeight: 1 }
                    }
                }
            }

            CalibrationStepCard {
                objectName: "calibrationCard2"
                appState: root.appState
                step: 2
                title: "Find reliable message spacing"
                subtitle: "Send a burst of notes and CC. Increase spacing if notes drop or stick."
                playTitle: "Play test burst"
                width: parent.width
                onYes: root.appState.calibrationPassed()

                RowLayout {
                    width: parent.width
                    Label {
                        text: "Message spacing"
                        font: Theme.body
                    }
                    Slider {
                        objectName: "spacingSlider"
                        from: 0
                        to: 20
                        stepSize: 0.5
                        snapMode: Slider.SnapAlways
                        value: root.appState.messageIntervalMS
                        Layout.fillWidth: true
                        Accessible.name: "Message spacing"
                        onMoved: root.appState.messageIntervalMS = value
                    }
                    Label {
                        objectName: "spacingReadout"
                        text: root.appState.messageIntervalText
                        font: Theme.body
                        horizontalAlignment: Text.AlignRight
                        Layout.preferredWidth: 68
                    }
                }
            }

            // The end of the wizard: what it settled on, and a way to start over.
            Rectangle {
                objectName: "calibrationFinished"
                visible: root.appState.calibrationDone
                width: parent.width
                height: finishedRow.implicitHeight + 16
                radius: 7
                color: Theme.withAlpha(Theme.green, 0.12)
                RowLayout {
                    id: finishedRow
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8
                    WrappingLabel {
                        objectName: "calibrationResult"
                        text: root.appState.calibrationResult
                        font: Theme.bodyMedium
                        color: Theme.green
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "calibrateAgainButton"
                        text: "Calibrate again"
                        font: Theme.caption
                        onClicked: root.appState.restartCalibration()
                    }
                }
            }
        }
    }
}
