import QtQuick
import QtQuick.Controls

// A surface-coloured, rounded panel; `edge` colours its border.
Pane {
    id: card
    property color edge: Theme.outline
    padding: 16
    background: Rectangle {
        color: Theme.surface
        radius: Theme.radius
        border.color: card.edge
        border.width: 1
    }
}
