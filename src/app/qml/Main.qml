import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "features/common"
import "features/onboarding"
import "features/connect"
import "features/orvel"
import "features/settings"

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

    Loader {
        id: content
        objectName: "screenLoader"
        anchors.fill: parent
        sourceComponent: window.screen === "tutorial" ? tutorialComponent
                         : window.screen === "wizard" ? wizardComponent
                         : window.screen === "home" ? homeComponent
                         : loadingComponent
    }

    Component {
        id: loadingComponent
        LoadingScreen {}
    }
    Component {
        id: tutorialComponent
        TutorialOverlay {
            objectName: "tutorial"
            step: vpnApp.tutorialStep
            onNext: vpnApp.advanceTutorial()
            onSkip: vpnApp.dismissTutorial()
        }
    }
    Component {
        id: wizardComponent
        AddServicePage {
            objectName: "addServicePage"
            wizard: vpnApp.wizard
            controller: window.controller
            onCloseRequested: vpnApp.closeAddService()
        }
    }
    Component {
        id: homeComponent
        HomeTabs {}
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
