import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../common"

// The signed-in user and the way to change account (through the wizard).
RowLayout {
    id: root
    property string username
    property bool switchEnabled: true
    signal changeUser()
    spacing: 8
    Icon { symbol: "person"; color: Theme.hint; size: 20 }
    Label {
        text: vpnApp.t("user_label") + vpnApp.t("label_colon")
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
        objectName: "changeUserButton"
        flat: true
        enabled: root.switchEnabled
        text: vpnApp.t("change_user")
        onClicked: root.changeUser()
    }
}
