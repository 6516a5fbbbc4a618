import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varrowmede

// A question with Cancel and Confirm; the buttons are named after the dialog for tests. It opens
// with the keyboard on Confirm, so Enter confirms; Escape cancels.
Dialog {
    id: dialog
    readonly property VpnApp vpnApp: VpnApp
    property string text
    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    modal: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Material.background: Theme.surface
    onAboutToShow: confirmButton.forceActiveFocus()

    Label {
        width: parent.width
        textFormat: Text.PlainText
        text: dialog.text
        wrapMode: Text.WordWrap
        color: Theme.hint
    }
    footer: DialogButtonBox {
        Material.background: "transparent"
        alignment: Qt.AlignRight
        Button {
            id: cancelButton
            objectName: dialog.objectName + "Cancel"
            flat: true
            text: dialog.vpnApp.t("cancel")
            onClicked: dialog.close()
            Keys.onReturnPressed: cancelButton.clicked()
            Keys.onEnterPressed: cancelButton.clicked()
            FocusRing {}
        }
        Button {
            id: confirmButton
            objectName: dialog.objectName + "Confirm"
            highlighted: true
            text: dialog.vpnApp.t("confirm")
            onClicked: {
                dialog.close()
                dialog.confirmed()
            }
            Keys.onReturnPressed: confirmButton.clicked()
            Keys.onEnterPressed: confirmButton.clicked()
            FocusRing {}
        }
    }
}
