import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "features/common"

// Asked when the window closes over a connected tunnel: disconnect and exit, or minimise.
Dialog {
    id: dialog
    objectName: "closeDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 420)
    modal: true
    closePolicy: Popup.CloseOnEscape

    header: RowLayout {
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            text: vpnApp.t("close_window_title")
            font.pixelSize: 18
            font.bold: true
        }
        ToolButton {
            objectName: "closeDialogCancel"
            Layout.topMargin: 8
            Layout.rightMargin: 8
            icon.source: "qrc:/qml/features/common/icons/close.svg"
            ToolTip.visible: hovered
            ToolTip.text: vpnApp.t("cancel")
            onClicked: dialog.close()
        }
    }

    Label {
        width: parent.width
        text: vpnApp.t("close_window_message")
        wrapMode: Text.WordWrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "closeDialogExit"
            flat: true
            text: vpnApp.t("close_disconnect_and_exit")
            onClicked: {
                dialog.close()
                vpnApp.answerCloseDialog("exit")
            }
        }
        Button {
            objectName: "closeDialogMinimize"
            highlighted: true
            text: vpnApp.t("close_minimize_to_tray")
            onClicked: {
                dialog.close()
                vpnApp.answerCloseDialog("minimize")
            }
        }
    }
}
