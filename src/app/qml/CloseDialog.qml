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
    // Never taller than the window: the text scrolls, the buttons stay in sight.
    height: Math.min(implicitHeight, parent.height - 24)
    contentHeight: column.implicitHeight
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
            // Whole on a narrow window too, clear of the close button.
            wrapMode: Text.WordWrap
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

    Flickable {
        id: scroller
        objectName: "closeDialogScroller"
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
                // The controller goes first when the window closes.
                text: !!dialog.vpnApp.controller && dialog.vpnApp.controller.status === VpnStatus.Connected
                      ? dialog.vpnApp.t("close_window_message")
                      : dialog.vpnApp.t("close_window_message_connecting")
                wrapMode: Text.WordWrap
            }
        }
    }

    // The two answers side by side where both fit whole, else one above the other (a narrow
    // window, long texts): neither is cut off.
    footer: Item {
        id: buttonBar
        readonly property bool sideBySide:
            exitButton.implicitWidth + minimizeButton.implicitWidth + buttonGrid.columnSpacing
            <= buttonBar.width - 2 * buttonGrid.anchors.margins
        implicitHeight: buttonGrid.implicitHeight + 2 * buttonGrid.anchors.margins
        GridLayout {
            id: buttonGrid
            anchors.fill: parent
            anchors.margins: 8
            columns: buttonBar.sideBySide ? 3 : 1
            columnSpacing: 8
            rowSpacing: 0
            Item {
                Layout.fillWidth: true
                visible: buttonBar.sideBySide
            }
            Button {
                id: exitButton
                objectName: "closeDialogExit"
                Layout.fillWidth: !buttonBar.sideBySide
                flat: true
                // "&" would mark a shortcut letter and vanish: "Disconnect & Exit".
                text: dialog.vpnApp.t("close_disconnect_and_exit").replace(/&/g, "&&")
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
                Layout.fillWidth: !buttonBar.sideBySide
                highlighted: true
                text: dialog.vpnApp.t("close_minimize_to_tray").replace(/&/g, "&&")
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
}
