import QtQuick
import QtQuick.Controls

// A surface-coloured, rounded panel.
Pane {
    padding: 16
    background: Rectangle {
        color: Theme.surface
        radius: Theme.radius
        border.color: Theme.outline
        border.width: 1
    }
}
