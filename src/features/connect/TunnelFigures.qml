import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The figures of the tunnel that is up: the bytes each way with their rates, then, given room,
// its address, node, protocol and transport. Figures of the simulated engine say they are made up.
ColumnLayout {
    id: root
    readonly property VpnApp vpnApp: VpnApp
    required property TunnelMeter meter
    // Little height: only the traffic shows, without captions (the page's demo mark stands right
    // above).
    property bool compact: false
    property bool simulated: false
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        TrafficFigure {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            name: "panelReceived"
            symbol: "download"
            caption: root.vpnApp.t("connect_panel_received")
            total: root.meter.received
            rate: root.meter.receiveRate
            moving: root.meter.receiving
            compact: root.compact
        }
        TrafficFigure {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            name: "panelSent"
            symbol: "upload"
            caption: root.vpnApp.t("connect_panel_sent")
            total: root.meter.sent
            rate: root.meter.sendRate
            moving: root.meter.sending
            compact: root.compact
        }
    }

    GridLayout {
        objectName: "panelDetails"
        Layout.fillWidth: true
        visible: !root.compact
        columns: 2
        columnSpacing: 12
        rowSpacing: 2

        Label { text: root.vpnApp.t("connect_panel_address"); color: Theme.hint; font.pixelSize: 12 }
        Label {
            objectName: "panelAddress"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.meter.address !== "" ? root.meter.address : "\u2014"
            font.pixelSize: 13
            elide: Text.ElideRight
        }
        Label { text: root.vpnApp.t("connect_panel_node"); color: Theme.hint; font.pixelSize: 12 }
        Label {
            objectName: "panelNode"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.meter.nodeName !== "" ? root.meter.nodeName : "\u2014"
            font.pixelSize: 13
            elide: Text.ElideRight
        }
        Label { text: root.vpnApp.t("connect_panel_protocol"); color: Theme.hint; font.pixelSize: 12 }
        Label {
            objectName: "panelProtocol"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.meter.protocolName !== "" ? ProtocolLabels.label(root.meter.protocolName) : "\u2014"
            font.pixelSize: 13
            elide: Text.ElideRight
        }
        Label { text: root.vpnApp.t("connect_panel_transport"); color: Theme.hint; font.pixelSize: 12 }
        Label {
            objectName: "panelTransport"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.meter.transport !== "" ? root.meter.transport : "\u2014"
            font.pixelSize: 13
            elide: Text.ElideRight
        }
    }

    // Part of the demo: nobody may read these as a tunnel's traffic.
    Label {
        objectName: "panelDemoMark"
        Layout.fillWidth: true
        visible: root.simulated && !root.compact
        textFormat: Text.PlainText
        text: root.vpnApp.t("connect_panel_demo")
        color: Theme.warning
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }
}
