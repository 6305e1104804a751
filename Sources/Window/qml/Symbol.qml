import QtQuick
import QtQuick.Controls.impl

// One of the window's symbols, drawn from icons/<name>.svg in a single colour.
IconImage {
    property string symbol
    property real size: 14

    source: symbol !== "" ? "icons/" + symbol + ".svg" : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    color: Theme.secondary
    Accessible.ignored: true
}
