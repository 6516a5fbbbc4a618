import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../common"
import Varrowmede

// The saved services: make one the default, change its user name (and password), delete it, or
// add a new one. Every change is a controller call; the list redraws when the controller notifies.
Page {
    id: page
    property var controller
    // The shell's action that shows the add-service wizard.
    property var addServiceAction: null
    readonly property var services: controller ? controller.services : []
    background: Rectangle { color: Theme.window }

    // This screen goes first, so the wizard then takes the place of the home.
    function addService() {
        const action = page.addServiceAction
        if (page.StackView.view) page.StackView.view.pop(null, StackView.Immediate)
        if (action) action()
    }

    header: ScreenHeader {
        title: vpnApp.t("service_management")
        backName: "serviceManagementBack"
        onBack: page.StackView.view.pop()
        IconButton {
            objectName: "serviceAddButton"
            symbol: "add"
            tip: vpnApp.t("add_new_service")
            onClicked: page.addService()
        }
    }

    ListView {
        id: list
        objectName: "serviceList"
        anchors.fill: parent
        visible: page.services.length > 0
        clip: true
        spacing: 12
        topMargin: 8
        bottomMargin: 24
        model: page.services
        ScrollBar.vertical: ScrollBar {}
        delegate: ServiceCard {
            required property var modelData
            required property int index
            objectName: "serviceCard_" + index
            width: Math.min(list.width - 32, 560)
            x: (list.width - width) / 2
            entry: modelData
            current: !!page.controller && modelData.liUrl === page.controller.liUrl
                     && modelData.username === page.controller.username
            inUse: current && page.controller.status === VpnStatus.Connected
            onSetDefault: page.controller.startSwitchService(modelData.id)
            onModify: modifyDialog.openFor(modelData)
            onRemove: deleteDialog.openFor(modelData)
        }
    }

    ColumnLayout {
        objectName: "noServices"
        anchors.centerIn: parent
        visible: page.services.length === 0
        spacing: 16
        Icon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "cloud_off"
            size: 64
            color: Theme.disabled
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: vpnApp.t("no_services")
            color: Theme.hint
            font.pixelSize: 15
        }
        Button {
            objectName: "addServiceEntryButton"
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: vpnApp.t("add_service_entry")
            icon.source: "qrc:/qml/features/common/icons/add.svg"
            onClicked: page.addService()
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
        title: vpnApp.t("delete_service")
        text: vpnApp.t("delete_service_confirm")
        function openFor(entry) {
            deleteDialog.serviceId = entry.id
            deleteDialog.open()
        }
        onConfirmed: page.controller.startRemoveService(deleteDialog.serviceId)
    }
}
