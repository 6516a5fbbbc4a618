import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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
    // Never taller than the window: the text scrolls, the buttons stay in sight.
    height: Math.min(implicitHeight, parent.height - 24)
    contentHeight: column.implicitHeight
    modal: true
    title: vpnApp.t("external_control")
    standardButtons: Dialog.Ok | Dialog.Cancel
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Flickable {
        id: scroller
        objectName: "externalControlScroller"
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: scroller.width
            Label {
                Layout.fillWidth: true
                text: dialog.vpnApp.t("external_control_prompt")
                wrapMode: Text.WordWrap
            }
        }
    }
    onAccepted: dialog.vpnApp.acceptExternalControl()
    onAboutToShow: dialog.standardButton(Dialog.Ok).forceActiveFocus()
    Component.onCompleted: {
        dialog.standardButton(Dialog.Ok).objectName = "externalControlOk"
        dialog.standardButton(Dialog.Cancel).objectName = "externalControlCancel"
    }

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
