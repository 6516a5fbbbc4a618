import QtQuick
import QtQuick.Controls

Item {
    // Spins only once the wait is long enough to notice: a start that is over in a moment shows
    // a still screen, and no animation keeps redrawing the window while the start-up work runs.
    BusyIndicator {
        id: indicator
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        running: false
    }
    Timer {
        interval: 400
        running: true
        onTriggered: indicator.running = true
    }
}
