import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The saved services: make one the default, change its user name (and password), delete it, or
// add a new one. Every change is a controller call; the list redraws when the controller notifies.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    // The shell's action that shows the add-service wizard.
    property var addServiceAction: null
    background: Rectangle { color: Theme.window }

    // This screen goes first, so the wizard then takes the place of the home.
    function addService() {
        const action = page.addServiceAction
        if (page.StackView.view) page.StackView.view.pop(null, StackView.Immediate)
        if (action) action()
    }

    header: ScreenHeader {
        title: page.vpnApp.t("service_management")
        backName: "serviceManagementBack"
        onBack: page.StackView.view.pop()
        IconButton {
            objectName: "serviceAddButton"
            symbol: "add"
            tip: page.vpnApp.t("add_new_service")
            onClicked: page.addService()
        }
    }

    ServiceListModel {
        id: services
        controller: page.controller
    }

    ServiceCardList {
        id: list
        objectName: "serviceList"
        anchors.fill: parent
        visible: services.count > 0
        clip: true
        spacing: 12
        topMargin: 8
        bottomMargin: 24
        model: services
        connected: !!page.controller && page.controller.status === VpnStatus.Connected
        ScrollBar.vertical: ScrollBar {}
        onSwitchRequested: (serviceId) => page.controller.startSwitchService(serviceId)
        onModifyRequested: (serviceId, username) => modifyDialog.openFor(serviceId, username)
        onRemoveRequested: (serviceId) => deleteDialog.openFor(serviceId)
        delegate: ServiceCard {
            id: card
            required property int index
            required property string serviceId
            required property bool isCurrent
            readonly property ServiceCardList list: ListView.view as ServiceCardList
            objectName: "serviceCard_" + index
            width: Math.min(ListView.view.width - 32, 560)
            x: (ListView.view.width - width) / 2
            current: isCurrent
            inUse: isCurrent && !!card.list && card.list.connected
            onSetDefault: card.list.switchRequested(serviceId)
            onModify: card.list.modifyRequested(serviceId, username)
            onRemove: card.list.removeRequested(serviceId)
        }
    }

    ColumnLayout {
        objectName: "noServices"
        anchors.centerIn: parent
        visible: services.count === 0
        spacing: 16
        Icon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "cloud_off"
            size: 64
            color: Theme.disabled
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: page.vpnApp.t("no_services")
            color: Theme.hint
            font.pixelSize: 15
        }
        Button {
            id: addEntryButton
            objectName: "addServiceEntryButton"
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: page.vpnApp.t("add_service_entry")
            icon.source: "qrc:/qml/features/common/icons/add.svg"
            onClicked: page.addService()
            Keys.onReturnPressed: addEntryButton.clicked()
            Keys.onEnterPressed: addEntryButton.clicked()
            FocusRing {}
        }
    }

    ModifyServiceDialog {
        id: modifyDialog
        objectName: "modifyServiceDialog"
        controller: page.controller
    }
    ConfirmDialog {
        id: deleteDialog
        objectName: "deleteServiceDialog"
        property string serviceId
        title: page.vpnApp.t("delete_service")
        text: page.vpnApp.t("delete_service_confirm")
        function openFor(serviceId: string) {
            deleteDialog.serviceId = serviceId
            deleteDialog.open()
        }
        onConfirmed: page.controller.startRemoveService(deleteDialog.serviceId)
    }
}
