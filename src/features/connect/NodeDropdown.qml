import QtQuick
import Varrowmede

// The access nodes; only the selected node object itself carries the mark (a node of the list
// the service sent last, not an equal one from an earlier list). Each entry names its protocol
// once.
SelectorField {
    id: root
    required property AppController controller
    required property NodeListModel nodes
    readonly property VpnApp vpnApp: VpnApp
    signal addService()
    readonly property bool hasNode: !!controller && controller.hasSelectedNode
    readonly property string nodeName: hasNode ? controller.selectedNode.name : ""
    readonly property string nodeProtocol: hasNode ? controller.selectedNode.protocolName : ""
    iconName: "hub"
    title: hasNode ? nodeName : vpnApp.t("connect_select_node")
    titleIsHint: !hasNode
    subtitle: hasNode ? ProtocolLabels.detail(nodeName, nodeProtocol) : ""
    onClicked: menu.show(root.visualFocus)
    SelectorMenu {
        id: menu
        objectName: "nodeMenu"
        y: root.height + 4
        width: root.width
        model: root.nodes
        delegate: SelectorEntry {
            required property string name
            required property string protocolName
            required property bool isSelected
            label: name
            detail: ProtocolLabels.detail(name, protocolName)
            marked: isSelected
        }
        onChosen: (index) => index < 0 ? root.addService() : root.nodes.select(index)
    }
}
