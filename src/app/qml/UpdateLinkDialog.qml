import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// Said when the desktop could not open the update's address (no browser): the address to open by
// hand, selectable, and a button that copies it whole. It opens with the keyboard on OK.
Dialog {
    id: dialog
    objectName: "updateLinkDialog"
    readonly property VpnApp vpnApp: VpnApp
    // As the screen may show it: what carries a secret is masked; Copy takes the whole address.
    property string address: ""
    property bool copied: false
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 420)
    // Never taller than the window: the text scrolls, the buttons stay in sight.
    height: Math.min(implicitHeight, parent.height - 24)
    contentHeight: column.implicitHeight
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onAboutToShow: {
        dialog.copied = false
        okButton.forceActiveFocus()
    }

    Flickable {
        id: scroller
        objectName: "updateLinkScroller"
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: scroller.width
            spacing: 12
            Label {
                objectName: "updateLinkMessage"
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: dialog.vpnApp.t("update_open_failed")
                wrapMode: Text.WordWrap
            }
            TextEdit {
                objectName: "updateLinkAddress"
                Layout.fillWidth: true
                text: dialog.address
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.pixelSize: 13
                color: Theme.primary
                selectionColor: Theme.outlineVariant
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            id: copyButton
            objectName: "updateLinkCopy"
            flat: true
            text: dialog.copied ? dialog.vpnApp.t("update_address_copied")
                                : dialog.vpnApp.t("update_copy_address")
            onClicked: {
                dialog.vpnApp.copyUpdateLink()
                dialog.copied = true
            }
            Keys.onReturnPressed: copyButton.clicked()
            Keys.onEnterPressed: copyButton.clicked()
            FocusRing {}
        }
        Button {
            id: okButton
            objectName: "updateLinkOk"
            highlighted: true
            text: dialog.vpnApp.t("ok")
            onClicked: dialog.close()
            Keys.onReturnPressed: okButton.clicked()
            Keys.onEnterPressed: okButton.clicked()
            FocusRing {}
        }
    }
}
