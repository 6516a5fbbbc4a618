import QtQuick
import QtQuick.Controls

// The access nodes; only the selected node object itself carries the mark.
SelectorField {
    id: root
    property var controller
    property var protocolLabel
    signal addService()
    readonly property var node: controller ? controller.selectedNode : undefined
    readonly property bool hasNode: node !== undefined && node !== null
    iconName: "hub"
    title: hasNode ? node.name : vpnApp.t("connect_select_node")
    titleIsHint: !hasNode
    subtitle: hasNode ? protocolLabel(node.protocolName) : ""
    onClicked: {
        const list = []
        for (const candidate of controller.availableNodes) {
            list.push({
                title: candidate.name,
                subtitle: protocolLabel(candidate.protocolName),
                current: hasNode && candidate.identity === node.identity
            })
        }
        menu.entries = list
        menu.open()
    }
    SelectorMenu {
        id: menu
        objectName: "nodeMenu"
        y: root.height + 4
        width: root.width
        onChosen: (index) => index < 0 ? root.addService()
                                       : root.controller.selectNode(root.controller.availableNodes[index])
    }
}
