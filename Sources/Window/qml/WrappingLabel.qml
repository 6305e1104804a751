import QtQuick
import QtQuick.Controls

// Explanatory text that wraps onto further lines instead of being cut; its
// height follows the width it is given.
Label {
    wrapMode: Text.WordWrap
}
