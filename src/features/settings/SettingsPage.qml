import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../common"
import "../split_routing"

// Settings: a short menu leading to the management screens, the external-control switch and the
// about sheet. The screens open over the home through `stack`.
Page {
    id: page
    required property var controller
    // The home's screen stack; the management screens are pushed on it.
    property var stack: null
    signal addService()
    background: Rectangle { color: Theme.window }

    function open(component, properties) {
        if (page.stack) page.stack.push(component, properties)
    }

    header: ScreenHeader {
        showBack: false
        title: vpnApp.t("settings_title")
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
                text: vpnApp.t("local_split_routing")
                onClicked: page.open(splitRoutingPage, { controller: page.controller })
            }
            SettingsEntry {
                objectName: "settingsServiceManagement"
                Layout.fillWidth: true
                symbol: "dns"
                text: vpnApp.t("service_management")
                onClicked: page.open(serviceManagementPage, {
                    controller: page.controller,
                    addServiceAction: function() { page.addService() }
                })
            }
            SettingsEntry {
                objectName: "settingsExternalControl"
                Layout.fillWidth: true
                symbol: "settings_remote"
                text: vpnApp.t("external_control")
                onClicked: page._showExternalControlSheet()
            }
            SettingsEntry {
                objectName: "settingsLogManagement"
                Layout.fillWidth: true
                symbol: "description"
                text: vpnApp.t("log_management")
                onClicked: page.open(logManagementPage, { controller: page.controller })
            }
            SettingsEntry {
                objectName: "settingsAbout"
                Layout.fillWidth: true
                symbol: "flag"
                text: vpnApp.t("about_orvel")
                onClicked: page._showAboutOrvel()
            }
        }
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
}
