import QtQuick

// The plain line under a setting: what it does and when to change it.
WrappingLabel {
    font: Theme.caption
    color: Theme.secondary
}
