import QtQuick
import Varrowmede

// The saved services; choosing one switches to it.
SelectorField {
    id: root
    required property AppController controller
    required property ServiceListModel services
    signal addService()
    readonly property bool hasInfo: !!controller && controller.hasLiInfo
    iconName: "dns"
    title: hasInfo ? controller.liInfo.serviceName : (controller ? controller.liUrl : "")
    subtitle: hasInfo && controller ? controller.liUrl : ""
    onClicked: menu.show(root.visualFocus)
    SelectorMenu {
        id: menu
        objectName: "serviceMenu"
        y: root.height + 4
        width: root.width
        model: root.services
        delegate: SelectorEntry {
            required property string title
            required property string username
            required property bool isCurrent
            label: title
            detail: username
            marked: isCurrent
        }
        onChosen: (index) => index < 0 ? root.addService()
                                       : root.controller.startSwitchService(root.services.serviceIdAt(index))
    }
}
