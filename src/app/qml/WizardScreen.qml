import QtQuick
import "features/onboarding"

AddServicePage {
    objectName: "addServicePage"
    wizard: vpnApp.wizard
    controller: vpnApp.controller
    onCloseRequested: vpnApp.closeAddService()
}
