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
                : window.screen === "startError" ? "StartErrorView.qml"
                : "LoadingView.qml"
    }

    // The dialogs are made when first asked for: most runs never show one.
    Loader { id: externalControlDialog; active: false; source: "ExternalControlDialog.qml" }
    Loader { id: updateDialog; active: false; source: "UpdateDialog.qml" }
    Loader { id: closeDialog; active: false; source: "CloseDialog.qml" }

    function openDialog(loader) {
        loader.active = true
        loader.item.open()
        return loader.item
    }

    Connections {
        target: vpnApp
        function onExternalControlPromptRequested() { window.openDialog(externalControlDialog) }
        function onUpdateDialogRequested(info) {
            updateDialog.active = true
            updateDialog.item.info = info
            updateDialog.item.open()
        }
        function onCloseDialogRequested() { window.openDialog(closeDialog) }
    }
}
