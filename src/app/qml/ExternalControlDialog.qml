import QtQuick
import QtQuick.Controls
import Varrowmede

// The one-time offer to let other programs on this machine control the client. It opens with the
// keyboard on OK, so Enter accepts; Escape declines.
Dialog {
    id: dialog
    objectName: "externalControlDialog"
    readonly property VpnApp vpnApp: VpnApp
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 420)
    modal: true
    title: vpnApp.t("external_control")
    standardButtons: Dialog.Ok | Dialog.Cancel
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    contentItem: Label {
        text: dialog.vpnApp.t("external_control_prompt")
        wrapMode: Text.WordWrap
    }
    onAccepted: dialog.vpnApp.acceptExternalControl()
    onAboutToShow: dialog.standardButton(Dialog.Ok).forceActiveFocus()

    // The standard buttons drawn as the style draws them, with Enter pressing them as Space does.
    footer: DialogButtonBox {
        id: buttons
        visible: buttons.count > 0
        delegate: Button {
            id: button
            flat: true
            Keys.onReturnPressed: button.clicked()
            Keys.onEnterPressed: button.clicked()
            FocusRing {}
        }
    }
}
