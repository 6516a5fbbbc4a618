import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The signed-in user and the way to change account (through the wizard).
RowLayout {
    id: root
    readonly property VpnApp vpnApp: VpnApp
    property string username
    property bool switchEnabled: true
    signal changeUser()
    spacing: 8
    Icon { symbol: "person"; color: Theme.hint; size: 20 }
    Label {
        text: root.vpnApp.t("user_label") + root.vpnApp.t("label_colon")
        color: Theme.hint
    }
    Label {
        objectName: "userName"
        Layout.fillWidth: true
        textFormat: Text.PlainText
        text: root.username
        font.weight: Font.Medium
        elide: Text.ElideRight
    }
    Button {
        id: changeButton
        objectName: "changeUserButton"
        flat: true
        enabled: root.switchEnabled
        text: root.vpnApp.t("change_user")
        onClicked: root.changeUser()
        Keys.onReturnPressed: changeButton.clicked()
        Keys.onEnterPressed: changeButton.clicked()
        FocusRing {}
    }
}
