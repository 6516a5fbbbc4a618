import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../common"

// The service's Orvel page tab.
Page {
    id: page
    required property var controller
    background: Rectangle { color: Theme.window }
    header: ToolBar {
        background: Rectangle { color: Theme.window }
        Label {
            anchors.centerIn: parent
            text: vpnApp.t("nav_orvel")
            font.pixelSize: 18
            font.weight: Font.Medium
        }
    }
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; symbol: "web"; size: 64; color: Theme.disabled }
        Label { Layout.alignment: Qt.AlignHCenter; text: vpnApp.t("nav_orvel"); color: Theme.disabled }
    }
}
