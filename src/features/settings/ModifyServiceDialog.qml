import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// Changes the user name saved with a service and, when one is typed, its saved password. A blank
// user name changes nothing; an empty password keeps the saved one. It opens with the keyboard in
// the user name; Enter in either field confirms, Escape cancels.
Dialog {
    id: dialog
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property string serviceId

    function openFor(serviceId: string, username: string) {
        dialog.serviceId = serviceId
        usernameField.text = username
        passwordField.text = ""
        dialog.open()
    }

    function confirm() {
        const name = usernameField.text.trim()
        const password = passwordField.text
        passwordField.text = ""
        dialog.close()
        if (name === "") return
        dialog.controller.startUpdateServiceUsername(dialog.serviceId, name)
        if (password !== "") dialog.controller.startUpdateServicePassword(dialog.serviceId, password)
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 420)
    modal: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: dialog.vpnApp.t("modify_user_info")
    Material.background: Theme.surface
    onAboutToShow: usernameField.forceActiveFocus()

    ColumnLayout {
        width: parent.width
        spacing: 4
        Label { text: dialog.vpnApp.t("login_username"); color: Theme.hint; font.pixelSize: 12 }
        TextField {
            id: usernameField
            objectName: "modifyUsernameField"
            Layout.fillWidth: true
            selectByMouse: true
            onAccepted: dialog.confirm()
        }
        Label {
            Layout.topMargin: 8
            text: dialog.vpnApp.t("login_password")
            color: Theme.hint
            font.pixelSize: 12
        }
        TextField {
            id: passwordField
            objectName: "modifyPasswordField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            selectByMouse: true
            onAccepted: dialog.confirm()
        }
    }

    footer: DialogButtonBox {
        Material.background: "transparent"
        alignment: Qt.AlignRight
        Button {
            id: cancelButton
            objectName: "modifyCancel"
            flat: true
            text: dialog.vpnApp.t("cancel")
            onClicked: dialog.close()
            Keys.onReturnPressed: cancelButton.clicked()
            Keys.onEnterPressed: cancelButton.clicked()
            FocusRing {}
        }
        Button {
            id: confirmButton
            objectName: "modifyConfirm"
            highlighted: true
            text: dialog.vpnApp.t("confirm")
            onClicked: dialog.confirm()
            Keys.onReturnPressed: confirmButton.clicked()
            Keys.onEnterPressed: confirmButton.clicked()
            FocusRing {}
        }
    }
}
