import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Templates as T
import Varrowmede

// The three pages live together; only the selected one is visible, each keeps its state. Screens
// opened from them (management pages, the in-app browser) are pushed over them on `homeStack`.
Item {
    id: home
    objectName: "home"
    readonly property VpnApp vpnApp: VpnApp

    // Holds the keyboard's focus, so a screen pushed on it takes the focus over. Escape on a
    // screen goes back as its back button does (a popup open over it keeps Escape to itself), and
    // the control that opened the screen shows its ring again.
    StackView {
        id: homeStack
        objectName: "homeStack"
        anchors.fill: parent
        initialItem: tabs
        focus: true

        // The title bar of the screen on top; null on the tabs.
        function screenHeader(): ScreenHeader {
            const screen = homeStack.depth > 1 ? homeStack.currentItem as Page : null
            return screen ? screen.header as ScreenHeader : null
        }

        Keys.onEscapePressed: (event) => {
            const header = homeStack.screenHeader()
            if (!header || !header.showBack || homeStack.busy) {
                event.accepted = false
                return
            }
            header.back()
            const opener = homeStack.Window.activeFocusItem as T.Control
            if (opener) opener.focusReason = Qt.ShortcutFocusReason
        }
        // A screen just pushed holds the focus itself: Tab starts at its top, the back arrow.
        Keys.onTabPressed: (event) => {
            const header = homeStack.screenHeader()
            const first = header && homeStack.Window.activeFocusItem === homeStack.currentItem
                          ? header.nextItemInFocusChain(true) : null
            if (first) first.forceActiveFocus(Qt.TabFocusReason)
            else event.accepted = false
        }
    }

    Connections {
        target: home.vpnApp
        function onBrowserRequested(url: string, title: string) {
            homeStack.push(browserPage, { address: url, openerTitle: title })
        }
    }

    Component {
        id: browserPage
        InternalBrowserPage { objectName: "internalBrowserPage" }
    }

    // The messages the backend pushed; the settings tab shows how many are unread.
    MessageListModel {
        id: messages
        controller: home.vpnApp.controller
    }

    // A focus scope: back from a pushed screen, the keyboard is where it was.
    FocusScope {
        id: tabs
        StackLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: navBar.top
            currentIndex: home.vpnApp.tabIndex

            ConnectPage {
                objectName: "connectPage"
                controller: home.vpnApp.controller
                onAddService: home.vpnApp._showAddService()
            }
            OrvelPage {
                objectName: "orvelPage"
                controller: home.vpnApp.controller
            }
            SettingsPage {
                objectName: "settingsPage"
                controller: home.vpnApp.controller
                stack: homeStack
                messages: messages
                onAddService: home.vpnApp._showAddService()
            }
        }

        TabBar {
            id: navBar
            objectName: "navBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            currentIndex: home.vpnApp.tabIndex
            Material.background: Theme.surface
            onCurrentIndexChanged: home.vpnApp.tabIndex = navBar.currentIndex

            NavButton { objectName: "navConnect"; iconName: "vpn_lock"; text: home.vpnApp.t("nav_connect") }
            NavButton { objectName: "navOrvel"; iconName: "web"; text: home.vpnApp.t("nav_orvel") }
            NavButton {
                objectName: "navSettings"
                iconName: "settings"
                text: home.vpnApp.t("nav_settings")
                badge: messages.unread
            }
        }
    }

    component NavButton: TabButton {
        id: button
        property string iconName
        property int badge: 0
        height: 64
        // Enter opens the tab, as Space does.
        Keys.onReturnPressed: button.checked = true
        Keys.onEnterPressed: button.checked = true
        FocusRing {}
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
                CountBadge {
                    objectName: button.objectName + "Badge"
                    count: button.badge
                    x: 14
                    y: -4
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

    // How many messages wait, in a red bubble; hidden at none.
    component CountBadge: Rectangle {
        id: badge
        property int count: 0
        visible: badge.count > 0
        height: 16
        width: Math.max(16, countText.implicitWidth + 8)
        radius: 8
        color: Theme.error
        Label {
            id: countText
            anchors.centerIn: parent
            text: badge.count
            font.pixelSize: 10
            color: "white"
        }
    }
}
