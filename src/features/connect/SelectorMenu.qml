import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../common"

// A selector's open list: entries with a radio mark, then the "add new service" entry.
Popup {
    id: menu
    property var entries: []   // [{title, subtitle, current}]
    signal chosen(int index)   // -1: add a new service
    padding: 6
    modal: true
    focus: true
    background: Rectangle { color: Theme.surfaceHigh; radius: 10; border.color: Theme.outline }

    contentItem: ColumnLayout {
        spacing: 0
        Repeater {
            model: menu.entries
            ItemDelegate {
                objectName: "selectorEntry" + index
                Layout.fillWidth: true
                onClicked: { menu.close(); menu.chosen(index) }
                contentItem: RowLayout {
                    spacing: 12
                    Icon {
                        symbol: modelData.current ? "radio_button_checked" : "radio_button_unchecked"
                        color: modelData.current ? Theme.primary : Theme.hint
                        size: 20
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        Label {
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: modelData.title
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: modelData.subtitle
                            color: Theme.hint
                            font.pixelSize: 12
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outline }
        ItemDelegate {
            objectName: "selectorAddService"
            Layout.fillWidth: true
            onClicked: { menu.close(); menu.chosen(-1) }
            contentItem: RowLayout {
                spacing: 12
                Icon { symbol: "add_circle"; color: Theme.primary; size: 20 }
                Label { Layout.fillWidth: true; text: vpnApp.t("add_new_service"); color: Theme.primary }
            }
        }
    }
}
