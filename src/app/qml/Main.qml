import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "features/common"

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: vpnApp.t("app_title")
    width: 440
    height: 780
    minimumWidth: 380
    minimumHeight: 600
    visible: true
    color: Theme.window
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.primary: Theme.seed
    Material.background: Theme.window

    readonly property var controller: vpnApp.controller
    readonly property string screen: vpnApp.screen

    // The close button only asks; the root state decides and ends the process.
    onClosing: (close) => {
        close.accepted = false
        vpnApp.onWindowClose()
    }

    // Each screen is compiled only when it is first shown, so the first frame comes quickly.
    Loader {
        id: content
        objectName: "screenLoader"
        anchors.fill: parent
        source: window.screen === "tutorial" ? "TutorialScreen.qml"
                : window.screen === "wizard" ? "WizardScreen.qml"
                : window.screen === "home" ? "HomeTabs.qml"
                : "LoadingView.qml"
    }

    Dialog {
        id: externalControlDialog
        objectName: "externalControlDialog"
        anchors.centerIn: parent
        width: Math.min(window.width - 48, 420)
        modal: true
        title: vpnApp.t("external_control")
        standardButtons: Dialog.Ok | Dialog.Cancel
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        Label {
            width: parent.width
            text: vpnApp.t("external_control_prompt")
            wrapMode: Text.WordWrap
        }
        onAccepted: vpnApp.acceptExternalControl()
    }

    UpdateDialog {
        id: updateDialog
        anchors.centerIn: parent
        width: Math.min(window.width - 48, 420)
    }

    CloseDialog {
        id: closeDialog
        anchors.centerIn: parent
        width: Math.min(window.width - 48, 420)
    }

    Connections {
        target: vpnApp
        function onExternalControlPromptRequested() { externalControlDialog.open() }
        function onUpdateDialogRequested(info) { updateDialog.info = info; updateDialog.open() }
        function onCloseDialogRequested() { closeDialog.open() }
    }
}
