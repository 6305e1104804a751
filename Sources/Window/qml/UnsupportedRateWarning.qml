import QtQuick

import "Format.js" as Format

// Shown while the selected device does not advertise the chosen rate.
WrappingLabel {
    property int sampleRate

    text: "This device does not advertise " + Format.kHz(sampleRate)
          + " kHz. Select another device or change the rate in Adapter settings."
    font: Theme.caption
    color: Theme.orange
}
