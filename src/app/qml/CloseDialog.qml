import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// Asked when the window closes over a connected tunnel or a connect under way: disconnect and
// exit, or minimise. It opens with the keyboard on Minimise, so Enter keeps the tunnel; Escape
// cancels.
Dialog {
    id: dialog
    objectName: "closeDialog"
    readonly property VpnApp vpnApp: VpnApp
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 420)
    modal: true
    closePolicy: Popup.CloseOnEscape
    onAboutToShow: minimizeButton.forceActiveFocus()

    header: RowLayout {
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            text: dialog.vpnApp.t("close_window_title")
            font.pixelSize: 18
            font.bold: true
        }
        ToolButton {
            id: cancelButton
            objectName: "closeDialogCancel"
            Layout.topMargin: 8
            Layout.rightMargin: 8
            icon.source: "qrc:/qml/features/common/icons/close.svg"
            ToolTip.visible: cancelButton.hovered
            ToolTip.text: dialog.vpnApp.t("cancel")
            onClicked: dialog.close()
            Keys.onReturnPressed: cancelButton.clicked()
            Keys.onEnterPressed: cancelButton.clicked()
            FocusRing { radius: height / 2 }
        }
    }

    Label {
        width: parent.width
        text: dialog.vpnApp.controller.status === VpnStatus.Connected
              ? dialog.vpnApp.t("close_window_message")
              : dialog.vpnApp.t("close_window_message_connecting")
        wrapMode: Text.WordWrap
    }

    footer: DialogButtonBox {
        Button {
            id: exitButton
            objectName: "closeDialogExit"
            flat: true
            text: dialog.vpnApp.t("close_disconnect_and_exit")
            onClicked: {
                dialog.close()
                dialog.vpnApp.answerCloseDialog("exit")
            }
            Keys.onReturnPressed: exitButton.clicked()
            Keys.onEnterPressed: exitButton.clicked()
            FocusRing {}
        }
        Button {
            id: minimizeButton
            objectName: "closeDialogMinimize"
            highlighted: true
            text: dialog.vpnApp.t("close_minimize_to_tray")
            onClicked: {
                dialog.close()
                dialog.vpnApp.answerCloseDialog("minimize")
            }
            Keys.onReturnPressed: minimizeButton.clicked()
            Keys.onEnterPressed: minimizeButton.clicked()
            FocusRing {}
        }
    }
}
