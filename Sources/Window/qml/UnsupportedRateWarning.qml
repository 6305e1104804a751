import QtQuick

// Shown while the selected device does not advertise the chosen rate.
WrappingLabel {
    property int rateKHz

    text: "This device does not advertise " + rateKHz
          + " kHz. Select another device or change the rate in Adapter settings."
    font: Theme.caption
    color: Theme.orange
}
