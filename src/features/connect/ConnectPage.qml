import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The first tab. At the top, staying there while the rest scrolls: the tunnel's state, its figures
// while it is up, and the one large control. Under it: the last error, service and node selectors
// (saying why they are locked while a tunnel is at stake), the account, route-table progress and
// the service's web content. Stateless: everything comes from the controller (and the tunnel's
// figures from the meter) and is redrawn on each notification.
Page {
    id: page
    required property AppController controller
    readonly property VpnApp vpnApp: VpnApp
    signal addService()
    background: Rectangle { color: Theme.window }

    readonly property int status: controller ? controller.status : VpnStatus.Disconnected
    readonly property bool connected: status === VpnStatus.Connected
    readonly property bool inProgress: status === VpnStatus.Connecting
                                      || status === VpnStatus.Disconnecting
                                      || (!!controller && controller.activity !== Activity.Idle)
    readonly property bool hasLiInfo: !!controller && controller.hasLiInfo
    // The service's own page, as the service names it ("" without one).
    readonly property string serviceUrl: hasLiInfo ? controller.liInfo.serviceUrl : ""
    readonly property string servicePageUrl: serviceUrl !== "" ? controller.buildAuthUrl(serviceUrl) : ""
    // An "orvel_url" that is present but empty hides the card even when a custom address exists.
    readonly property string quickServiceRaw: hasLiInfo ? (controller.liInfo.hasOrvelUrl ? controller.liInfo.orvelUrl
                                                                                         : controller.liInfo.customServiceUrl) : ""
    readonly property string quickServiceUrl: quickServiceRaw !== "" ? controller.buildAuthUrl(quickServiceRaw) : ""
    readonly property bool nodeSelectorEnabled: hasLiInfo && nodes.count > 0
                                                && !inProgress && !connected
    readonly property bool accountControlsEnabled: !inProgress && !connected
    // The tunnel was lost and the engine keeps everything outside it blocked until the user acts.
    readonly property bool blocked: !!controller && controller.trafficBlocked && !inProgress
    readonly property real progress: controller ? controller.routeDownloadProgress : 0
    // The engine service runs and serves this user; without it a connect is not offered.
    readonly property bool engineReady: page.vpnApp.engineServiceReady
    // Shown to the user: this tab is the current one and the window is on screen.
    readonly property bool onScreen: page.visible && page.Window.visibility !== Window.Hidden
                                     && page.Window.visibility !== Window.Minimized
    // Little height: the header keeps the state, the traffic and the control; the details give way.
    readonly property bool compact: page.height < 560
    // Why the selectors are locked while a tunnel is at stake; empty while they are not.
    readonly property string busyReason: page.status === VpnStatus.Disconnecting
                                         ? page.vpnApp.t("connect_locked_disconnecting")
                                         : !!page.controller && page.controller.activity === Activity.SigningIn
                                           ? page.vpnApp.t("connect_locked_signing_in")
                                           : page.vpnApp.t("connect_locked_connecting")
    readonly property string nodeLockReason: page.inProgress ? page.busyReason
                                             : page.connected ? page.vpnApp.t("connect_locked_node") : ""
    readonly property string serviceLockReason: page.inProgress ? page.busyReason
                                                : page.connected ? page.vpnApp.t("connect_locked_service") : ""

    // Asks the engine for the figures only while the tunnel is up and this page is seen.
    TunnelMeter {
        id: meter
        objectName: "tunnelMeter"
        controller: page.controller
        active: page.onScreen
    }

    ServiceListModel {
        id: services
        controller: page.controller
    }
    NodeListModel {
        id: nodes
        controller: page.controller
    }

    // The state and the control, above the scrolling rest.
    ColumnLayout {
        id: header
        objectName: "connectHeader"
        width: Math.min(page.width - 32, Theme.pageWidth)
        x: (page.width - width) / 2
        y: page.compact ? 8 : 24
        spacing: page.compact ? 6 : 12

        // The simulated engine carries no traffic: nobody may take it (or its figures below) for
        // a tunnel.
        Label {
            objectName: "simulatedEngineMark"
            visible: page.vpnApp.simulatedEngine
            Layout.fillWidth: true
            text: page.vpnApp.t("engine_simulated")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.warning
            font.bold: true
            font.pixelSize: page.compact ? 12 : 14
            horizontalAlignment: Text.AlignHCenter
            padding: page.compact ? 4 : 8
            background: Rectangle {
                color: "transparent"
                radius: Theme.radius
                border.color: Theme.warning
                border.width: 1
            }
        }

        // 1. Status: the state in words and colour, the tunnel's figures while it is up, the
        // control.
        Card {
            objectName: "statusCard"
            Layout.fillWidth: true
            padding: page.compact ? 10 : 16
            edge: page.connected ? Theme.success : Theme.outline
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: page.compact ? 6 : 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    StatusIndicator {
                        id: indicator
                        objectName: "statusIndicator"
                        Layout.fillWidth: true
                        status: page.status
                        compact: page.compact
                    }
                    // Since when: a running clock.
                    ColumnLayout {
                        visible: page.connected
                        spacing: 0
                        Label {
                            Layout.alignment: Qt.AlignRight
                            visible: !page.compact
                            text: page.vpnApp.t("connect_panel_duration")
                            color: Theme.hint
                            font.pixelSize: 12
                        }
                        Label {
                            objectName: "panelElapsed"
                            Layout.alignment: Qt.AlignRight
                            textFormat: Text.PlainText
                            text: meter.elapsed !== "" ? meter.elapsed : "\u2014"
                            color: indicator.colour
                            font.pixelSize: page.compact ? 17 : 20
                            font.bold: true
                        }
                    }
                }
                TunnelFigures {
                    objectName: "tunnelFigures"
                    Layout.fillWidth: true
                    visible: page.connected
                    meter: meter
                    compact: page.compact
                    simulated: page.vpnApp.simulatedEngine
                }
                // The one control: connect, disconnect, or a spinner while either is on its way.
                Button {
                    id: connectButton
                    objectName: "connectButton"
                    // While blocked, the two ways out below take its place.
                    visible: !page.blocked
                    // Without the engine service only a tunnel still up may be taken down.
                    enabled: !page.inProgress && (page.engineReady || page.connected)
                    Layout.fillWidth: true
                    Layout.preferredHeight: page.compact ? 40 : 52
                    topInset: 0
                    bottomInset: 0
                    text: page.inProgress ? "" : page.connected ? page.vpnApp.t("connect_btn_disconnect")
                                                              : page.vpnApp.t("connect_btn_connect")
                    font.pixelSize: 17
                    font.bold: true
                    onClicked: page.connected ? page.controller.startDisconnect()
                                              : page.controller.startConnect()
                    Keys.onReturnPressed: connectButton.clicked()
                    Keys.onEnterPressed: connectButton.clicked()
                    background: Rectangle {
                        radius: height / 2
                        color: {
                            const base = page.connected ? Theme.error : Theme.seed
                            if (!connectButton.enabled) return page.inProgress ? Theme.surfaceHigh : Qt.darker(base, 2.2)
                            return connectButton.down ? Qt.darker(base, 1.25)
                                                      : connectButton.hovered ? Qt.lighter(base, 1.1) : base
                        }
                        border.color: connectButton.enabled ? "transparent" : Theme.outline
                    }
                    contentItem: Label {
                        text: connectButton.text
                        font: connectButton.font
                        color: connectButton.enabled ? "#FFFFFF" : Theme.disabled
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    FocusRing {}
                    BusyIndicator {
                        objectName: "connectSpinner"
                        anchors.centerIn: parent
                        width: 32
                        height: 32
                        visible: page.inProgress
                        running: visible
                    }
                }
            }
        }

        // The block, and both ways out of it at hand.
        Card {
            objectName: "blockedCard"
            Layout.fillWidth: true
            visible: page.blocked
            edge: Theme.warning
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    Icon {
                        Layout.alignment: Qt.AlignTop
                        symbol: "lock"
                        size: 22
                        color: Theme.warning
                    }
                    Label {
                        objectName: "blockedMessage"
                        Layout.fillWidth: true
                        text: page.vpnApp.t("connect_traffic_blocked")
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        color: Theme.warning
                        font.pixelSize: 14
                    }
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 8
                    Button {
                        id: blockedDisconnectButton
                        objectName: "blockedDisconnectButton"
                        flat: true
                        text: page.vpnApp.t("connect_btn_disconnect")
                        onClicked: page.controller.startDisconnect()
                        Keys.onReturnPressed: blockedDisconnectButton.clicked()
                        Keys.onEnterPressed: blockedDisconnectButton.clicked()
                        FocusRing {}
                    }
                    Button {
                        id: reconnectButton
                        objectName: "reconnectButton"
                        enabled: page.engineReady
                        highlighted: true
                        Material.accent: Theme.seed
                        text: page.vpnApp.t("connect_reconnect")
                        onClicked: page.controller.startConnect()
                        Keys.onReturnPressed: reconnectButton.clicked()
                        Keys.onEnterPressed: reconnectButton.clicked()
                        FocusRing {}
                    }
                }
            }
        }
    }

    Flickable {
        id: scroller
        anchors.top: header.bottom
        anchors.topMargin: 4
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: header.width
            x: (scroller.width - width) / 2
            y: 8
            spacing: 12

            // Why connecting is not offered, and what to do: the card goes by itself once the
            // service answers (the root state watches its socket); the button asks at once.
            Card {
                objectName: "engineNotRunningCard"
                Layout.fillWidth: true
                visible: !page.engineReady
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Icon {
                            Layout.alignment: Qt.AlignTop
                            symbol: "error"
                            size: 22
                            color: Theme.warning
                        }
                        Label {
                            objectName: "engineNotRunningMessage"
                            Layout.fillWidth: true
                            text: page.vpnApp.t("engine_not_running")
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            color: Theme.warning
                            font.pixelSize: 14
                        }
                    }
                    Button {
                        id: engineRecheckButton
                        objectName: "engineRecheckButton"
                        Layout.alignment: Qt.AlignRight
                        flat: true
                        text: page.vpnApp.t("engine_recheck")
                        onClicked: page.vpnApp.recheckEngineService()
                        Keys.onReturnPressed: engineRecheckButton.clicked()
                        Keys.onEnterPressed: engineRecheckButton.clicked()
                        FocusRing {}
                    }
                }
            }

            // 2. Error line.
            Label {
                objectName: "errorLine"
                Layout.fillWidth: true
                visible: !page.blocked && !!page.controller && page.controller.lastError !== ""
                textFormat: Text.PlainText
                text: visible ? page.controller.lastError : ""
                color: Theme.error
                font.pixelSize: 13
                wrapMode: Text.WordWrap
            }

            // 3. Service selector.
            SectionLabel {
                objectName: "serviceSectionLabel"
                visible: services.count > 0
                text: page.vpnApp.t("site_dropdown_label")
            }
            ServiceDropdown {
                objectName: "serviceDropdown"
                Layout.fillWidth: true
                visible: services.count > 0
                controller: page.controller
                services: services
                enabled: page.accountControlsEnabled
                onAddService: page.addService()
            }
            LockHint {
                objectName: "serviceLockedHint"
                Layout.fillWidth: true
                visible: services.count > 0 && page.serviceLockReason !== ""
                text: page.serviceLockReason
            }

            // 4. Account row.
            UserInfoRow {
                objectName: "userInfoRow"
                Layout.fillWidth: true
                visible: !!page.controller && page.controller.username !== ""
                username: page.controller ? page.controller.username : ""
                switchEnabled: page.accountControlsEnabled
                onChangeUser: page.addService()
            }

            // 5. Node selector.
            SectionLabel { text: page.vpnApp.t("node_dropdown_label") }
            NodeDropdown {
                objectName: "nodeDropdown"
                Layout.fillWidth: true
                controller: page.controller
                nodes: nodes
                enabled: page.nodeSelectorEnabled
                onAddService: page.addService()
            }
            // Only when the tunnel is what locks it: without nodes the field says so itself.
            LockHint {
                objectName: "nodeLockedHint"
                Layout.fillWidth: true
                visible: page.hasLiInfo && nodes.count > 0 && page.nodeLockReason !== ""
                text: page.nodeLockReason
            }

            // 6. Route download progress.
            ColumnLayout {
                objectName: "routeProgressRow"
                Layout.fillWidth: true
                visible: !!page.controller && page.controller.busy && page.progress > 0 && page.progress < 1
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: page.vpnApp.t("connect_downloading_route") + "\u2026"
                        color: Theme.hint
                        font.pixelSize: 13
                    }
                    Label {
                        objectName: "routeProgressPercent"
                        text: Math.round(page.progress * 100) + "%"
                        color: Theme.hint
                        font.pixelSize: 13
                    }
                }
                ProgressBar {
                    Layout.fillWidth: true
                    value: page.progress
                }
            }

            // 7. Embedded service page.
            Loader {
                id: servicePageSlot
                objectName: "servicePageSlot"
                Layout.fillWidth: true
                active: page.servicePageUrl !== ""
                visible: active
                source: active ? "ServiceWebView.qml" : ""
                onLoaded: {
                    const view = servicePageSlot.item as ServiceWebView
                    view.loadUrl = Qt.binding(() => page.servicePageUrl)
                    view.displayUrl = Qt.binding(() => page.serviceUrl)
                }
            }

            // 8. Quick service.
            SectionLabel {
                visible: page.quickServiceUrl !== ""
                text: page.vpnApp.t("quick_service")
            }
            ServiceUrlCard {
                objectName: "quickServiceCard"
                Layout.fillWidth: true
                visible: page.quickServiceUrl !== ""
                address: page.quickServiceRaw
                onOpened: page.vpnApp.openBrowser(page.quickServiceUrl, "")
            }
        }
    }
}
