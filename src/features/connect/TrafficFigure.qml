import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One direction of the tunnel's traffic: its symbol, lit while bytes move, the total so far and
// the rate (without the caption when `compact`). `name` names the total's label; the rate's label
// is that name followed by "Rate".
RowLayout {
    id: root
    property string name
    property string symbol
    property string caption
    property string total
    property string rate
    property bool moving: false
    property bool compact: false
    spacing: 8

    Icon {
        Layout.alignment: Qt.AlignTop
        symbol: root.symbol
        size: root.compact ? 16 : 20
        color: root.moving ? Theme.success : Theme.hint
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0
        Label {
            Layout.fillWidth: true
            visible: !root.compact
            text: root.caption
            color: Theme.hint
            font.pixelSize: 12
            elide: Text.ElideRight
        }
        Label {
            objectName: root.name
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.total !== "" ? root.total : "\u2014"
            font.pixelSize: root.compact ? 14 : 16
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
        Label {
            objectName: root.name + "Rate"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.rate !== "" ? root.rate : "\u2014"
            color: root.moving ? Theme.success : Theme.hint
            font.pixelSize: 12
            elide: Text.ElideRight
        }
    }
}
