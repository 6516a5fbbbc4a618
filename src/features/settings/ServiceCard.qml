import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// One saved service. The current one (same address and user name as the session) is tinted and
// badged and cannot be made default again; the one in use by the tunnel cannot be deleted.
Pane {
    id: card
    readonly property VpnApp vpnApp: VpnApp
    required property string title
    required property string liUrl
    required property string username
    property bool current: false
    property bool inUse: false
    signal setDefault()
    signal modify()
    signal remove()

    padding: 16
    bottomPadding: 8
    background: Rectangle {
        radius: Theme.radius
        color: card.current
               ? Qt.tint(Theme.surface, Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.3))
               : Theme.surface
        border.color: card.current ? Theme.primary : Theme.outline
        border.width: 1
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10

        // 1. Header.
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Icon {
                symbol: card.current ? "check_circle-fill" : "cloud"
                color: card.current ? Theme.primary : Theme.hint
            }
            Label {
                objectName: card.objectName + "Title"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: card.title
                font.pixelSize: 16
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            Rectangle {
                objectName: card.objectName + "Badge"
                visible: card.current
                implicitWidth: badgeLabel.implicitWidth + 16
                implicitHeight: 22
                radius: 11
                color: Theme.primary
                Label {
                    id: badgeLabel
                    anchors.centerIn: parent
                    text: card.vpnApp.t("status_selected")
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.window
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline }

        // 2. Address.
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon { symbol: "dns"; size: 20; color: Theme.hint }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: card.vpnApp.t("server_address"); color: Theme.hint; font.pixelSize: 12 }
                Label {
                    objectName: card.objectName + "Address"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: card.liUrl
                    elide: Text.ElideMiddle
                }
            }
        }

        // 3. User name, with the edit button.
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon { symbol: "person"; size: 20; color: Theme.hint }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: card.vpnApp.t("login_username"); color: Theme.hint; font.pixelSize: 12 }
                Label {
                    objectName: card.objectName + "Username"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: card.username
                    elide: Text.ElideRight
                }
            }
            IconButton {
                objectName: card.objectName + "Edit"
                symbol: "edit"
                tint: Theme.primary
                tip: card.vpnApp.t("modify_user_info")
                onClicked: card.modify()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline }

        // 4. Actions.
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Item { Layout.fillWidth: true }
            Button {
                id: switchButton
                objectName: card.objectName + "Switch"
                visible: !card.current
                flat: true
                text: card.vpnApp.t("switch_service")
                onClicked: card.setDefault()
                Keys.onReturnPressed: switchButton.clicked()
                Keys.onEnterPressed: switchButton.clicked()
                FocusRing {}
            }
            Button {
                id: deleteButton
                objectName: card.objectName + "Delete"
                visible: !card.inUse
                flat: true
                Material.foreground: Theme.error
                text: card.vpnApp.t("delete_service")
                onClicked: card.remove()
                Keys.onReturnPressed: deleteButton.clicked()
                Keys.onEnterPressed: deleteButton.clicked()
                FocusRing {}
            }
        }
    }
}
