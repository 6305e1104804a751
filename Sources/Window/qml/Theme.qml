pragma Singleton
import QtQuick
import KelvaneMIDI

// Colours and font roles of the window, mapped onto the desktop's palette and
// default font. Sizes keep the proportions of the type scale around the
// desktop's body size.
QtObject {
    id: theme

    readonly property color kelvaneBlue: Qt.rgba(0, 80 / 255, 1, 1)

    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color primary: palette.windowText
    readonly property color secondary: primaryAt(dark ? 0.6 : 0.62)
    readonly property color orange: dark ? "#ff9f0a" : "#c25a00"
    readonly property color green: dark ? "#32d74b" : "#1f9d3a"
    readonly property color red: dark ? "#ff453a" : "#d70015"

    function primaryAt(opacity) {
        return Qt.rgba(primary.r, primary.g, primary.b, opacity)
    }

    // The light of a state: good green, a warning orange, anything else grey.
    function toneColor(tone: int): color {
        return tone === Adapter.Good ? green : tone === Adapter.Warning ? orange : secondary
    }

    function withAlpha(c, opacity) {
        return Qt.rgba(c.r, c.g, c.b, opacity)
    }

    // The application's font, as the desktop configures it. Qt.application is
    // QtQuick's application object; qmllint 6.4 knows only its QtQml base,
    // which has no font, hence the untyped hop.
    function fontOf(application) {
        return application.font
    }
    readonly property font base: fontOf(Qt.application)
    readonly property real bodyPoints: base.pointSize > 0 ? base.pointSize : base.pixelSize * 0.75

    function role(scale, weight) {
        return Qt.font({ family: base.family, pointSize: Math.max(7, bodyPoints * scale), weight: weight })
    }

    readonly property font title2: role(17 / 13, Font.Bold)
    readonly property font title3: role(15 / 13, Font.Bold)
    readonly property font headline: role(1, Font.Bold)
    readonly property font body: role(1, Font.Normal)
    readonly property font bodyMedium: role(1, Font.Medium)
    readonly property font bodySemibold: role(1, Font.DemiBold)
    readonly property font caption: role(0.88, Font.Normal)
    readonly property font caption2: role(0.82, Font.Normal)
    // The 10-point semibold of field captions and the chevrons.
    readonly property font small: role(0.8, Font.DemiBold)
    readonly property font routeName: role(17 / 13, Font.Medium)
    readonly property font monospaced: Qt.font({ family: "monospace", pointSize: Math.max(7, bodyPoints * 0.8) })
    // One line of monospaced text, in pixels: the log's wheel step.
    readonly property real monospacedLineHeight: monospacedMetrics.height
    readonly property FontMetrics monospacedMetrics: FontMetrics { font: theme.monospaced }
}
