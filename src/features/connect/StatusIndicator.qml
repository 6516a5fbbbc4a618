import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The status symbol and text in the status colour.
RowLayout {
    id: root
    readonly property VpnApp vpnApp: VpnApp
    property int status: VpnStatus.Disconnected
    // Smaller where the page has little height.
    property bool compact: false
    readonly property var colors: [Theme.idle, Theme.warning, Theme.success, Theme.warning, Theme.error]
    readonly property var icons: ["shield", "sync", "shield-fill", "sync", "error"]
    // The colour of the state shown.
    readonly property color colour: root.colors[root.status]
    spacing: 10

    Icon {
        id: symbol
        symbol: root.icons[root.status]
        size: root.compact ? 24 : 32
        color: root.colour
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
        color: root.colour
        font.pixelSize: root.compact ? 18 : 22
        font.bold: true
        elide: Text.ElideRight
    }
}
