import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../common"

// Settings: the account and adding a service.
Page {
    id: page
    required property var controller
    signal addService()
    background: Rectangle { color: Theme.window }
    header: ToolBar {
        background: Rectangle { color: Theme.window }
        Label {
            anchors.centerIn: parent
            text: vpnApp.t("settings_title")
            font.pixelSize: 18
            font.weight: Font.Medium
        }
    }
    ColumnLayout {
        width: Math.min(parent.width - 32, Theme.pageWidth)
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
        spacing: 12
        Card {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                Icon { symbol: "person"; color: Theme.primary }
                Label {
                    Layout.fillWidth: true
                    text: page.controller ? page.controller.username : ""
                    elide: Text.ElideRight
                }
                Button {
                    objectName: "settingsAddService"
                    flat: true
                    text: vpnApp.t("add_service_entry")
                    onClicked: page.addService()
                }
            }
        }
    }
}
