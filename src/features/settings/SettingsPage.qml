import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// Settings: a short menu leading to the management screens, the external-control switch and the
// about sheet. The screens open over the home through `stack`.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    // The home's screen stack; the management screens are pushed on it.
    property StackView stack: null
    // The pushed messages, shared with the tab's badge.
    property MessageListModel messages: null
    signal addService()
    background: Rectangle { color: Theme.window }

    function open(component: Component, properties) {
        if (page.stack) page.stack.push(component, properties)
    }

    header: ScreenHeader {
        showBack: false
        title: page.vpnApp.t("settings_title")
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: menu.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: menu
            width: Math.min(scroller.width - 32, 560)
            x: (scroller.width - width) / 2
            y: 8
            spacing: 10

            SettingsEntry {
                objectName: "settingsSplitRouting"
                Layout.fillWidth: true
                symbol: "route"
                text: page.vpnApp.t("local_split_routing")
                onClicked: page.open(splitRoutingPage, { controller: page.controller })
            }
            SettingsEntry {
                objectName: "settingsMessages"
                Layout.fillWidth: true
                symbol: "mail"
                text: page.messages && page.messages.unread > 0
                      ? page.vpnApp.t("messages_title") + " (" + page.messages.unread + ")"
                      : page.vpnApp.t("messages_title")
                onClicked: page.open(messagesPage, { controller: page.controller, messages: page.messages })
            }
            SettingsEntry {
                objectName: "settingsMessageNotifications"
                Layout.fillWidth: true
                symbol: "notifications"
                text: page.vpnApp.t("settings_message_notifications")
                switchable: true
                on: page.controller ? page.controller.messageNotificationsEnabled : true
                onSwitched: (on) => page.controller.startSetMessageNotificationsEnabled(on)
            }
            SettingsEntry {
                objectName: "settingsServiceManagement"
                Layout.fillWidth: true
                symbol: "dns"
                text: page.vpnApp.t("service_management")
                onClicked: page.open(serviceManagementPage, {
                    controller: page.controller,
                    addServiceAction: function() { page.addService() }
                })
            }
            SettingsEntry {
                objectName: "settingsConnectAtStart"
                Layout.fillWidth: true
                symbol: "vpn_lock"
                text: page.vpnApp.t("settings_connect_at_start")
                switchable: true
                on: page.controller ? page.controller.connectAtStart : false
                onSwitched: (on) => page.controller.startSetConnectAtStart(on)
            }
            SettingsEntry {
                objectName: "settingsExternalControl"
                Layout.fillWidth: true
                symbol: "settings_remote"
                text: page.vpnApp.t("external_control")
                onClicked: page._showExternalControlSheet()
            }
            SettingsEntry {
                id: languageEntry
                objectName: "settingsLanguage"
                Layout.fillWidth: true
                symbol: "language"
                text: page.vpnApp.t("settings_language") + " · " + page.languageName(page.vpnApp.languageChoice)
                onClicked: languageMenu.popup(languageEntry, 0, languageEntry.height)
            }
            SettingsEntry {
                objectName: "settingsLogManagement"
                Layout.fillWidth: true
                symbol: "description"
                text: page.vpnApp.t("log_management")
                onClicked: page.open(logManagementPage, { controller: page.controller })
            }
            SettingsEntry {
                objectName: "settingsAbout"
                Layout.fillWidth: true
                symbol: "flag"
                text: page.vpnApp.t("about_orvel")
                onClicked: page._showAboutOrvel()
            }
        }
    }

    function languageName(choice: string): string {
        return choice === "en" ? page.vpnApp.t("language_en")
             : choice === "system" ? page.vpnApp.t("language_system")
             : page.vpnApp.t("language_zh")
    }

    // The three choices, one of them always marked: the one in force. Choosing it again changes
    // nothing; another shows the window's texts again in that language. As wide as the row it
    // opens from, so no label is cut.
    Menu {
        id: languageMenu
        objectName: "languageMenu"
        width: languageEntry.width
        LanguageChoice { choice: "zh"; text: page.languageName("zh") }
        LanguageChoice { choice: "en"; text: page.languageName("en") }
        LanguageChoice { choice: "system"; text: page.languageName("system") }
    }

    component LanguageChoice: MenuItem {
        id: choiceItem
        readonly property VpnApp vpnApp: VpnApp
        required property string choice
        objectName: "language_" + choiceItem.choice
        // Marked by the choice in force, never by the tap itself.
        checkable: false
        checked: choiceItem.vpnApp.languageChoice === choiceItem.choice
        Accessible.role: Accessible.RadioButton
        Accessible.checkable: true
        Accessible.checked: choiceItem.checked
        indicator: Icon {
            x: choiceItem.leftPadding
            y: (choiceItem.height - height) / 2
            size: 20
            symbol: choiceItem.checked ? "radio_button_checked" : "radio_button_unchecked"
            color: choiceItem.checked ? Theme.primary : Theme.hint
        }
        contentItem: Label {
            leftPadding: 20 + choiceItem.spacing
            text: choiceItem.text
            font: choiceItem.font
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }
        onTriggered: choiceItem.vpnApp.chooseLanguage(choiceItem.choice)
    }

    function _showExternalControlSheet() { externalControlSheet.open() }
    function _showAboutOrvel() { aboutSheet.open() }

    ExternalControlSheet {
        id: externalControlSheet
        objectName: "externalControlSheet"
        controller: page.controller
    }
    AboutSheet {
        id: aboutSheet
        objectName: "aboutSheet"
        controller: page.controller
    }

    Component { id: splitRoutingPage; SplitRoutingPage {} }
    Component { id: serviceManagementPage; ServiceManagementPage {} }
    Component { id: logManagementPage; LogManagementPage {} }
    Component { id: messagesPage; MessagesPage {} }
}
