import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Templates as T
import Varrowmede

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    readonly property VpnApp vpnApp: VpnApp
    // The state in the title: it shows in the task bar while the window is out of sight.
    title: window.vpnApp.windowTitle
    // The design size, smaller where the screen's free area is (a 1366×768 screen, at 200 % too),
    // so that no screen's way forward starts out past the screen's edge. The place of the last run
    // replaces it once the preferences are read.
    readonly property size firstSize: window.vpnApp.fittedWindowSize(Qt.size(440, 780))
    width: Math.max(window.firstSize.width, window.minimumWidth)
    height: Math.max(window.firstSize.height, window.minimumHeight)
    // Small enough for a 1366×768 screen at 200 % (683×384 logical pixels, less the panels): every
    // screen scrolls what does not fit.
    minimumWidth: 320
    minimumHeight: 340
    visible: true
    color: Theme.window
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.primary: Theme.seed
    Material.background: Theme.window

    readonly property string screen: vpnApp.screen

    // The close button only asks; the root state decides and ends the process.
    onClosing: (close) => {
        close.accepted = false
        window.vpnApp.onWindowClose()
    }

    // Each screen is compiled only when it is first shown, so the first frame comes quickly.
    // A focus scope: the keyboard reaches the screen only through it.
    Loader {
        id: content
        objectName: "screenLoader"
        anchors.fill: parent
        focus: true
        source: window.screen === "tutorial" ? "TutorialScreen.qml"
                : window.screen === "wizard" ? "WizardScreen.qml"
                : window.screen === "home" ? "HomeTabs.qml"
                : window.screen === "startError" ? "StartErrorView.qml"
                : window.screen === "signingIn" ? "SigningInView.qml"
                : "LoadingView.qml"
    }

    // The dialogs are made when first asked for: most runs never show one.
    Loader { id: externalControlDialog; active: false; source: "ExternalControlDialog.qml" }
    Loader { id: updateDialog; active: false; source: "UpdateDialog.qml" }
    Loader { id: closeDialog; active: false; source: "CloseDialog.qml" }
    Loader { id: updateLinkDialog; active: false; source: "UpdateLinkDialog.qml" }

    // A new language: every screen is made again from the state, which lives outside them (the
    // tab, the wizard's fields), after the control that chose it has finished its signal.
    function reloadTexts() {
        content.active = false
        externalControlDialog.active = false
        updateDialog.active = false
        closeDialog.active = false
        updateLinkDialog.active = false
        content.active = true
        // The control that chose went with the old screen: the keyboard goes on in the new one.
        content.forceActiveFocus()
    }

    Timer { id: reloadTimer; interval: 0; onTriggered: window.reloadTexts() }

    function openDialog(loader: Loader) {
        loader.active = true
        const dialog = loader.item as T.Popup
        dialog.open()
    }

    Connections {
        target: window.vpnApp
        function onExternalControlPromptRequested() { window.openDialog(externalControlDialog) }
        function onUpdateDialogRequested(info) {
            updateDialog.active = true
            const dialog = updateDialog.item as UpdateDialog
            dialog.info = info
            dialog.open()
        }
        function onCloseDialogRequested() { window.openDialog(closeDialog) }
        function onUpdateLinkUnopened(shownAddress) {
            updateLinkDialog.active = true
            const dialog = updateLinkDialog.item as UpdateLinkDialog
            dialog.address = shownAddress
            dialog.open()
        }
        function onLanguageChanged() { reloadTimer.restart() }
    }
}
