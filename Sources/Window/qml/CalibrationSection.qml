import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KelvaneMIDI

// The two-step calibration wizard: the signal level, then the message spacing.
// Its body works only with the output running at full volume.
Rectangle {
    id: root

    property Calibration calibration
    property SettingsModel settings
    property Adapter adapter
    property bool expanded: false

    signal toggled()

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
                    text: qsTr("Calibration")
                    font: Theme.title3
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "calibrationStepLabel"
                    text: root.calibration.stepText
                    font: Theme.caption
                    color: Theme.secondary
                }
            }
            Accessible.role: Accessible.Button
            Accessible.description: root.expanded ? qsTr("Expanded") : qsTr("Collapsed")
            onClicked: root.toggled()
            FocusRing { control: calibrationToggle }
        }

        // Said at full strength: only what cannot be used is dimmed.
        WrappingLabel {
            objectName: "calibrationHint"
            width: parent.width
            visible: text !== ""
            text: root.calibration.hint
            font: Theme.caption
            color: Theme.orange
        }

        Rectangle {
            visible: root.expanded
            color: Theme.primaryAt(0.12)
            width: parent.width
            height: 1
        }

        // Made only while open: a closed wizard costs no memory and no bindings.
        Loader {
            active: root.expanded
            visible: active
            width: parent.width
            sourceComponent: Column {
                objectName: "calibrationBody"
                enabled: root.calibration.enabled
                opacity: root.calibration.enabled ? 1 : 0.48
                spacing: 12
                width: parent.width

                RowLayout {
                    width: parent.width
                    WrappingLabel {
                        text: qsTr("Two quick steps to find reliable settings.")
                        font: Theme.body
                        color: Theme.secondary
                        Layout.fillWidth: true
                    }
                    LabeledPicker {
                        objectName: "calibrationChannelPicker"
                        label: qsTr("Channel")
                        totalWidth: 145
                        model: root.settings.channelNames
                        currentIndex: root.settings.channelIndex
                        onActivated: (index) => root.settings.channelIndex = index
                    }
                    LabeledPicker {
                        objectName: "calibrationNotePicker"
                        label: qsTr("Note")
                        totalWidth: 170
                        model: root.calibration.noteNames
                        currentIndex: root.calibration.noteIndex
                        onActivated: (index) => root.calibration.noteIndex = index
                    }
                }

                CalibrationStepCard {
                    objectName: "calibrationCard1"
                    step: 1
                    cardState: root.calibration.levelCard
                    asked: root.calibration.asking === 1
                    usable: root.adapter.usable
                    title: qsTr("Find the signal level")
                    subtitle: qsTr("Start low. Increase until your instrument plays reliably.")
                    playTitle: qsTr("Play test note")
                    width: parent.width
                    onPlay: root.calibration.play(1)
                    onYes: root.calibration.answerYes()
                    onNo: root.calibration.answerNo()

                    Column {
                        spacing: 4
                        width: parent.width
                        RowLayout {
                            spacing: 12
                            width: parent.width
                            Label {
                                text: qsTr("Amplitude")
                                font: Theme.body
                                Layout.preferredWidth: 70
                            }
                            Slider {
                                id: amplitudeSlider
                                objectName: "amplitudeSlider"
                                from: 0
                                to: root.settings.amplitudeLevelLabels.length - 1
                                stepSize: 1
                                snapMode: Slider.SnapAlways
                                value: root.settings.amplitudeLevel
                                Layout.fillWidth: true
                                Accessible.name: qsTr("Amplitude")
                                onMoved: root.settings.amplitudeLevel = Math.round(value)
                            }
                            Label {
                                objectName: "amplitudeReadout"
                                text: root.settings.amplitudeText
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
                                    model: root.settings.amplitudeLevelLabels
                                    Label {
                                        required property string modelData
                                        required property int index
                                        text: modelData
                                        font: Theme.caption2
                                        color: Theme.secondary
                                        x: scaleRow.firstX + scaleRow.span * index / Math.max(1, scaleRepeater.count - 1)
                                           - implicitWidth / 2
                                    }
                                }
                            }
                            Item { Layout.preferredWidth: 48; Layout.preferredHeight: 1 }
                        }
                        // After a "no": the commonest cause first, before any more level.
                        Rectangle {
                            objectName: "typeSwitchOffer"
                            visible: root.calibration.offeringTypeSwitch
                            width: parent.width
                            height: offerColumn.implicitHeight + 16
                            radius: 7
                            color: Theme.withAlpha(Theme.orange, 0.1)
                            Column {
                                id: offerColumn
                                x: 8
                                y: 8
                                width: parent.width - 16
                                spacing: 8
                                WrappingLabel {
                                    objectName: "typeSwitchText"
                                    width: parent.width
                                    text: root.calibration.typeSwitchText
                                    font: Theme.body
                                }
                                Row {
                                    spacing: 8
                                    Button {
                                        objectName: "typeSwitchButton"
                                        text: root.calibration.typeSwitchButtonText
                                        font: Theme.body
                                        onClicked: root.calibration.switchType()
                                    }
                                    Button {
                                        objectName: "raiseLevelButton"
                                        text: qsTr("Raise the level instead")
                                        font: Theme.body
                                        onClicked: root.calibration.raiseLevel()
                                    }
                                }
                            }
                        }
                    }
                }

                CalibrationStepCard {
                    objectName: "calibrationCard2"
                    step: 2
                    cardState: root.calibration.spacingCard
                    asked: root.calibration.asking === 2
                    usable: root.adapter.usable
                    title: qsTr("Find reliable message spacing")
                    subtitle: qsTr("Send a burst of notes and CC. Increase spacing if notes drop or stick.")
                    playTitle: qsTr("Play test burst")
                    width: parent.width
                    onPlay: root.calibration.play(2)
                    onYes: root.calibration.answerYes()
                    onNo: root.calibration.answerNo()

                    RowLayout {
                        width: parent.width
                        Label {
                            text: qsTr("Message spacing")
                            font: Theme.body
                        }
                        Slider {
                            objectName: "spacingSlider"
                            from: 0
                            to: root.settings.longestMessageIntervalMS
                            stepSize: 0.5
                            snapMode: Slider.SnapAlways
                            value: root.settings.messageIntervalMS
                            Layout.fillWidth: true
                            Accessible.name: qsTr("Message spacing")
                            onMoved: root.settings.messageIntervalMS = value
                        }
                        Label {
                            objectName: "spacingReadout"
                            text: root.settings.messageIntervalText
                            font: Theme.body
                            horizontalAlignment: Text.AlignRight
                            Layout.preferredWidth: 68
                        }
                    }
                }

                // The end of the wizard: what it settled on, and a way to start over.
                Rectangle {
                    objectName: "calibrationFinished"
                    visible: root.calibration.done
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
                            text: root.calibration.result
                            font: Theme.bodyMedium
                            color: Theme.green
                            Layout.fillWidth: true
                        }
                        Button {
                            objectName: "calibrateAgainButton"
                            text: qsTr("Calibrate again")
                            font: Theme.caption
                            onClicked: root.calibration.restart()
                        }
                    }
                }
            }
        }
    }
}
