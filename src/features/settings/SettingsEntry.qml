import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the settings menu: icon, label, forward arrow; a tap anywhere runs the action.
// Tab reaches it (a click still takes no focus) and Enter runs it, as Space does.
ItemDelegate {
    id: entry
    property string symbol
    focusPolicy: Qt.TabFocus
    Keys.onReturnPressed: entry.clicked()
    Keys.onEnterPressed: entry.clicked()
    implicitHeight: 60
    leftPadding: 16
    rightPadding: 12
    background: Rectangle {
        radius: Theme.radius
        color: entry.down ? Theme.surfaceHigh : entry.hovered ? "#182841" : Theme.surface
    }
    contentItem: RowLayout {
        spacing: 16
        Icon { symbol: entry.symbol; size: 22; color: Theme.primary }
        Label {
            Layout.fillWidth: true
            text: entry.text
            font.pixelSize: 15
            elide: Text.ElideRight
        }
        Icon { symbol: "chevron_right"; size: 20; color: Theme.hint }
    }
    FocusRing {}
}
