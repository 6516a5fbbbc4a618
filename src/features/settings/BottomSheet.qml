import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal sheet rising from the bottom edge, as tall as its content.
Drawer {
    id: sheet
    edge: Qt.BottomEdge
    modal: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
    interactive: opened
    dragMargin: 0
    width: parent ? parent.width : 400
    height: Math.min(implicitContentHeight + topPadding + bottomPadding,
                     parent ? parent.height * 0.9 : 600)
    parent: Overlay.overlay
    topPadding: 28
    bottomPadding: 28
    leftPadding: Math.max(24, (width - 560) / 2)
    rightPadding: leftPadding
    background: Rectangle {
        color: Theme.surface
        radius: 20
        // Only the top corners are rounded.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 32
            height: 4
            radius: 2
            color: Theme.outlineVariant
        }
    }
}
