import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "features/common"
import "features/connect"
import "features/orvel"
import "features/settings"
import "features/browser"

// The three pages live together; only the selected one is visible, each keeps its state. Screens
// opened from them (management pages, the in-app browser) are pushed over them on `homeStack`.
Item {
    id: home
    objectName: "home"

    StackView {
        id: homeStack
        objectName: "homeStack"
        anchors.fill: parent
        initialItem: tabs
    }

    Connections {
        target: vpnApp
        function onBrowserRequested(url, title) {
            homeStack.push(browserPage, { address: url, openerTitle: title })
        }
    }

    Component {
        id: browserPage
        InternalBrowserPage { objectName: "internalBrowserPage" }
    }

    Item {
        id: tabs
        StackLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: navBar.top
            currentIndex: vpnApp.tabIndex

            ConnectPage {
                objectName: "connectPage"
                controller: vpnApp.controller
                onAddService: vpnApp._showAddService()
            }
            OrvelPage {
                objectName: "orvelPage"
                controller: vpnApp.controller
            }
            SettingsPage {
                objectName: "settingsPage"
                controller: vpnApp.controller
                stack: homeStack
                onAddService: vpnApp._showAddService()
            }
        }

        TabBar {
            id: navBar
            objectName: "navBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            currentIndex: vpnApp.tabIndex
            Material.background: Theme.surface
            onCurrentIndexChanged: vpnApp.tabIndex = currentIndex

            NavButton { objectName: "navConnect"; iconName: "vpn_lock"; text: vpnApp.t("nav_connect") }
            NavButton { objectName: "navOrvel"; iconName: "web"; text: vpnApp.t("nav_orvel") }
            NavButton {
                objectName: "navSettings"
                iconName: "settings"
                text: vpnApp.t("nav_settings")
                badge: vpnApp.controller ? vpnApp.controller.messages.length : 0
            }
        }
    }

    component NavButton: TabButton {
        id: button
        property string iconName
        property int badge: 0
        height: 64
        contentItem: Column {
            spacing: 2
            Item {
                width: 24
                height: 24
                anchors.horizontalCenter: parent.horizontalCenter
                Icon {
                    symbol: button.iconName
                    color: button.checked ? Theme.primary : Theme.hint
                }
                Rectangle {
                    objectName: button.objectName + "Badge"
                    visible: button.badge > 0
                    x: 14
                    y: -4
                    height: 16
                    width: Math.max(16, badgeText.implicitWidth + 8)
                    radius: 8
                    color: Theme.error
                    Label {
                        id: badgeText
                        anchors.centerIn: parent
                        text: button.badge
                        font.pixelSize: 10
                        color: "white"
                    }
                }
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.text
                font.pixelSize: 12
                color: button.checked ? Theme.primary : Theme.hint
            }
        }
    }
}
