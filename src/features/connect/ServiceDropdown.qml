import QtQuick
import QtQuick.Controls

// The saved services; choosing one switches to it.
SelectorField {
    id: root
    property var controller
    signal addService()
    readonly property bool hasInfo: controller && controller.liInfo !== undefined && controller.liInfo !== null
    iconName: "dns"
    title: hasInfo ? controller.liInfo.serviceName : (controller ? controller.liUrl : "")
    subtitle: hasInfo ? controller.liUrl : ""
    onClicked: {
        const list = []
        for (const entry of controller.services) {
            list.push({
                title: entry.serverName !== "" ? entry.serverName : entry.liUrl,
                subtitle: entry.username,
                current: entry.liUrl === controller.liUrl && entry.username === controller.username
            })
        }
        menu.entries = list
        menu.open()
    }
    SelectorMenu {
        id: menu
        objectName: "serviceMenu"
        y: root.height + 4
        width: root.width
        onChosen: (index) => index < 0 ? root.addService()
                                       : root.controller.startSwitchService(root.controller.services[index].id)
    }
}
