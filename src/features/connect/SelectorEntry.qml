import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One entry of a selector's open list (a SelectorList): a radio mark, a title and, when there is
// one, a line under it.
// The keyboard goes from entry to entry (the menu moves it); Enter picks one, as Space does.
ItemDelegate {
    id: entry
    required property int index
    property string label
    property string detail
    property bool marked: false
    objectName: "selectorEntry" + index
    Layout.fillWidth: true
    focusPolicy: Qt.TabFocus
    // The list that made this entry (its parent) hears the choice.
    onClicked: (entry.parent as SelectorList).picked(entry.index)
    Keys.onReturnPressed: entry.clicked()
    Keys.onEnterPressed: entry.clicked()
    FocusRing {}
    contentItem: RowLayout {
        spacing: 12
        Icon {
            symbol: entry.marked ? "radio_button_checked" : "radio_button_unchecked"
            color: entry.marked ? Theme.primary : Theme.hint
            size: 20
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Label {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: entry.label
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                visible: entry.detail !== ""
                textFormat: Text.PlainText
                text: entry.detail
                color: Theme.hint
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
    }
}
