import QtQuick
import Varrowmede

AddServicePage {
    id: screen
    objectName: "addServicePage"
    focus: true
    readonly property VpnApp vpnApp: VpnApp
    wizard: vpnApp.wizard
    controller: vpnApp.controller
    onCloseRequested: screen.vpnApp.closeAddService()
}
