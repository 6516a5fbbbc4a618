import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Varrowmede client"
    width: 420
    height: 720
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    color: "#0D1B2A"
    Material.theme: Material.Dark
    Material.accent: "#42A5F5"

    readonly property var controller: vpnApp.controller

    // The close button only asks; the root state decides and ends the process.
    onClosing: (close) => {
        close.accepted = false
        vpnApp.onWindowClose()
    }

    BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        running: visible
        visible: window.controller === null
    }

    ColumnLayout {
        objectName: "statusView"
        anchors.centerIn: parent
        visible: window.controller !== null
        spacing: 12

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Varrowmede"
            font.pixelSize: 28
            font.bold: true
        }
        Label {
            objectName: "statusLabel"
            Layout.alignment: Qt.AlignHCenter
            text: window.controller ? vpnApp.statusLabel(window.controller.status) : ""
            font.pixelSize: 18
            color: "#42A5F5"
        }
    }
}
