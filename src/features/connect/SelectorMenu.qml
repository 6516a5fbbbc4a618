import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// A selector's open list: the entries of `model`, each drawn by `delegate` (a SelectorEntry),
// then the "add new service" entry. `chosen` gives the row, or -1 for a new service. It opens with
// the keyboard on the marked entry; Up and Down move from entry to entry, Enter picks one.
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

    // Opened from the keyboard, the entry the keyboard is on shows its ring at once; opened with a
    // click, only once the keyboard moves.
    function show(fromKeyboard: bool) {
        menu.open()
        const row = (list.markedRow() ?? addEntry) as Item
        row.forceActiveFocus(fromKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }

    // The next entry in the list's focus chain, which stays inside the menu and wraps around.
    function step(forward: bool) {
        const current = column.Window.activeFocusItem
        const next = current ? current.nextItemInFocusChain(forward) : null
        if (next) next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    // The menu's only content, so the menu takes its height (and it may name its parts).
    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0
        Keys.onUpPressed: menu.step(false)
        Keys.onDownPressed: menu.step(true)
        SelectorList {
            id: list
            Layout.fillWidth: true
            model: menu.model
            delegate: menu.delegate
            onPicked: (index) => menu.choose(index)
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outline }
        ItemDelegate {
            id: addEntry
            objectName: "selectorAddService"
            Layout.fillWidth: true
            focusPolicy: Qt.TabFocus
            onClicked: menu.choose(-1)
            Keys.onReturnPressed: addEntry.clicked()
            Keys.onEnterPressed: addEntry.clicked()
            FocusRing {}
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
