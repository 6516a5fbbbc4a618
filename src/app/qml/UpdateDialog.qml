import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// Offers a newer client; a required update has no "Later" and ignores taps outside. It opens with
// the keyboard on Download, so Enter downloads; Escape is Later.
Dialog {
    id: dialog
    objectName: "updateDialog"
    readonly property VpnApp vpnApp: VpnApp
    // The controller's version information: latestVersion, description, isRequired.
    property var info: null
    readonly property bool required: info ? info.isRequired : false
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 420)
    // Never taller than the window: a long description scrolls, the buttons stay in sight.
    height: Math.min(implicitHeight, parent.height - 24)
    contentHeight: column.implicitHeight
    modal: true
    closePolicy: required ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onAboutToShow: downloadButton.forceActiveFocus()

    header: RowLayout {
        spacing: 8
        Item { width: 16 }
        Icon { symbol: "browser_updated"; color: Theme.warning }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.bottomMargin: 8
            text: dialog.vpnApp.t("update_dialog_title")
            font.pixelSize: 18
            font.bold: true
        }
    }

    Flickable {
        id: scroller
        objectName: "updateScroller"
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroller.width
            spacing: 10
            Label {
                objectName: "updateContent"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: dialog.vpnApp.t("update_dialog_content").replace(/\{version\}/g, dialog.info ? dialog.info.latestVersion : "")
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "updateDescription"
                Layout.fillWidth: true
                visible: dialog.info && dialog.info.description !== ""
                textFormat: Text.PlainText
                text: dialog.info ? dialog.info.description : ""
                font.pixelSize: 12
                color: Theme.hint
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "updateRequired"
                Layout.fillWidth: true
                visible: dialog.required
                text: dialog.vpnApp.t("update_dialog_required")
                font.bold: true
                color: Theme.error
                wrapMode: Text.WordWrap
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            id: laterButton
            objectName: "updateLater"
            visible: !dialog.required
            flat: true
            text: dialog.vpnApp.t("update_dialog_later")
            onClicked: dialog.close()
            Keys.onReturnPressed: laterButton.clicked()
            Keys.onEnterPressed: laterButton.clicked()
            FocusRing {}
        }
        Button {
            id: downloadButton
            objectName: "updateDownload"
            highlighted: true
            text: dialog.vpnApp.t("update_dialog_download")
            onClicked: {
                dialog.close()
                dialog.vpnApp.launchUpdate()
            }
            Keys.onReturnPressed: downloadButton.clicked()
            Keys.onEnterPressed: downloadButton.clicked()
            FocusRing {}
        }
    }
}
