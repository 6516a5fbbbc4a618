import QtQuick
import QtQuick.Controls
import Varrowmede

// The one-time offer to let other programs on this machine control the client.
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
}
