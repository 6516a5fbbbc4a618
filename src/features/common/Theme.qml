pragma Singleton
import QtQuick

// The colours of the dark theme, in one place.
QtObject {
    readonly property color seed: "#42A5F5"
    readonly property color primary: "#42A5F5"
    readonly property color window: "#0D1B2A"
    readonly property color surface: "#152238"
    readonly property color surfaceHigh: "#1C2D47"
    readonly property color outline: "#2E4160"
    readonly property color outlineVariant: "#3A4B66"
    readonly property color text: "#E6EDF5"
    readonly property color hint: "#8FA3BC"
    readonly property color disabled: "#5A6B82"
    readonly property color error: "#EF5350"
    readonly property color success: "#66BB6A"
    readonly property color warning: "#FFA726"
    readonly property color idle: "#90A4AE"
    readonly property int pageWidth: 520
    readonly property int radius: 12
}
