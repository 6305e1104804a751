import QtQuick

// Shown while the selected device does not advertise the chosen rate.
WrappingLabel {
    font: Theme.caption
    color: Theme.orange
}
