import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The status symbol and text in the status colour.
RowLayout {
    id: root
    readonly property VpnApp vpnApp: VpnApp
    property int status: VpnStatus.Disconnected
    readonly property var colors: [Theme.idle, Theme.warning, Theme.success, Theme.warning, Theme.error]
    readonly property var icons: ["shield", "sync", "shield-fill", "sync", "error"]
    spacing: 10

    Icon {
        id: symbol
        symbol: root.icons[root.status]
        size: 32
        color: root.colors[root.status]
        RotationAnimator on rotation {
            running: root.status === VpnStatus.Connecting || root.status === VpnStatus.Disconnecting
            from: 360
            to: 0
            duration: 1200
            loops: Animation.Infinite
            onStopped: symbol.rotation = 0
        }
    }
    Label {
        objectName: "statusText"
        Layout.fillWidth: true
        text: root.vpnApp.statusLabel(root.status)
        color: root.colors[root.status]
        font.pixelSize: 22
        font.bold: true
        elide: Text.ElideRight
    }
}
