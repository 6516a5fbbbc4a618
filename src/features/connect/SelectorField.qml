import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The closed look of a selector: symbol, title, optional subtitle, down-arrow. Enter opens it, as
// Space does.
AbstractButton {
    id: field
    property string iconName
    property string title
    property string subtitle
    property bool titleIsHint: false
    implicitHeight: 60
    hoverEnabled: true
    Keys.onReturnPressed: field.clicked()
    Keys.onEnterPressed: field.clicked()

    background: Rectangle {
        radius: 10
        color: field.hovered && field.enabled ? Theme.surfaceHigh : Theme.surface
        border.color: field.enabled ? Theme.outline : Qt.darker(Theme.outline, 1.3)
    }
    contentItem: RowLayout {
        spacing: 12
        Item { width: 2 }
        Icon {
            symbol: field.iconName
            color: field.enabled ? Theme.primary : Theme.disabled
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: field.title
                color: !field.enabled ? Theme.disabled : field.titleIsHint ? Theme.hint : Theme.text
                font.pixelSize: 15
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                visible: field.subtitle !== ""
                textFormat: Text.PlainText
                text: field.subtitle
                color: field.enabled ? Theme.hint : Theme.disabled
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
        Icon {
            symbol: "keyboard_arrow_down"
            color: field.enabled ? Theme.hint : Theme.disabled
        }
        Item { width: 2 }
    }
    FocusRing {}
}
