import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// A selector's open list: the entries of `model`, each drawn by `delegate` (a SelectorEntry),
// then the "add new service" entry. `chosen` gives the row, or -1 for a new service.
Popup {
    id: menu
    readonly property VpnApp vpnApp: VpnApp
    property var model
    property Component delegate
    signal chosen(int index)
    padding: 6
    modal: true
    focus: true
    background: Rectangle { color: Theme.surfaceHigh; radius: 10; border.color: Theme.outline }

    function choose(index: int) {
        menu.close()
        menu.chosen(index)
    }

    contentItem: ColumnLayout {
        spacing: 0
        SelectorList {
            Layout.fillWidth: true
            model: menu.model
            delegate: menu.delegate
            onPicked: (index) => menu.choose(index)
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outline }
        ItemDelegate {
            objectName: "selectorAddService"
            Layout.fillWidth: true
            onClicked: menu.choose(-1)
            contentItem: RowLayout {
                spacing: 12
                Icon { symbol: "add_circle"; color: Theme.primary; size: 20 }
                Label {
                    Layout.fillWidth: true
                    text: menu.vpnApp.t("add_new_service")
                    color: Theme.primary
                }
            }
        }
    }
}
