import QtQuick
import QtQuick.Controls

// The small uppercase caption above a field.
Label {
    font: Theme.small
    color: Theme.secondary
}
