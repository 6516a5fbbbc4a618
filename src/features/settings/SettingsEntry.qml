import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the settings menu: icon, label, forward arrow; a tap anywhere runs the action.
// Tab reaches it (a click still takes no focus) and Enter runs it, as Space does. A row with
// `switchable` shows a switch instead of the arrow: the switch shows `on`, and a tap anywhere on
// the row (the switch included) asks for the other position through `switched`.
ItemDelegate {
    id: entry
    property string symbol
    property bool switchable: false
    property bool on: false
    signal switched(bool on)
    focusPolicy: Qt.TabFocus
    Keys.onReturnPressed: entry.clicked()
    Keys.onEnterPressed: entry.clicked()
    onClicked: if (entry.switchable) entry.switched(!entry.on)
    Accessible.role: entry.switchable ? Accessible.CheckBox : Accessible.Button
    Accessible.checkable: entry.switchable
    Accessible.checked: entry.on
    // A long label wraps instead of being cut.
    implicitHeight: Math.max(60, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    background: Rectangle {
        radius: Theme.radius
        color: entry.down ? Theme.surfaceHigh : entry.hovered ? "#182841" : Theme.surface
    }
    contentItem: RowLayout {
        spacing: 16
        Icon { symbol: entry.symbol; size: 22; color: Theme.primary }
        Label {
            objectName: entry.objectName + "Label"
            Layout.fillWidth: true
            text: entry.text
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        Icon { visible: !entry.switchable; symbol: "chevron_right"; size: 20; color: Theme.hint }
        // Shows the value only: the row decides, so the switch never runs ahead of the setting.
        Switch {
            objectName: entry.objectName + "Switch"
            visible: entry.switchable
            checkable: false
            checked: entry.on
            focusPolicy: Qt.NoFocus
            padding: 0
            onClicked: entry.clicked()
        }
    }
    FocusRing {}
}
