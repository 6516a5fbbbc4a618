import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Why the control above it cannot be used just now, in one short line.
RowLayout {
    id: root
    property alias text: reason.text
    spacing: 6
    Icon {
        symbol: "lock"
        size: 14
        color: Theme.hint
    }
    Label {
        id: reason
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: Theme.hint
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }
}
