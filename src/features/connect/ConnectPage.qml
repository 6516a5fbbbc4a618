import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The first tab: tunnel status and button, last error, service and node selectors, the account,
// route-table progress and the service's web content. Stateless: everything comes from the
// controller and is redrawn on each notification.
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
    readonly property var liInfo: controller ? controller.liInfo : undefined
    readonly property bool hasLiInfo: liInfo !== undefined && liInfo !== null
    readonly property string servicePageUrl: hasLiInfo && liInfo.serviceUrl !== ""
                                             ? controller.buildAuthUrl(liInfo.serviceUrl) : ""
    // An "orvel_url" that is present but empty hides the card even when a custom address exists.
    readonly property string quickServiceRaw: hasLiInfo ? (liInfo.hasOrvelUrl ? liInfo.orvelUrl : liInfo.customServiceUrl) : ""
    readonly property string quickServiceUrl: quickServiceRaw !== "" ? controller.buildAuthUrl(quickServiceRaw) : ""
    readonly property bool nodeSelectorEnabled: hasLiInfo && nodes.count > 0
                                                && !inProgress && !connected
    readonly property bool accountControlsEnabled: !inProgress && !connected
    // The tunnel was lost and the engine keeps everything outside it blocked until the user acts.
    readonly property bool blocked: !!controller && controller.trafficBlocked && !inProgress
    readonly property real progress: controller ? controller.routeDownloadProgress : 0
    // The engine service runs and serves this user; without it a connect is not offered.
    readonly property bool engineReady: page.vpnApp.engineServiceReady

    ServiceListModel {
        id: services
        controller: page.controller
    }
    NodeListModel {
        id: nodes
        controller: page.controller
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 32, Theme.pageWidth)
            x: (scroller.width - width) / 2
            y: 24
            spacing: 12

            // The simulated engine carries no traffic: nobody may take it for a tunnel.
            Label {
                objectName: "simulatedEngineMark"
                visible: page.vpnApp.simulatedEngine
                Layout.fillWidth: true
                text: page.vpnApp.t("engine_simulated")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.warning
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                padding: 8
                background: Rectangle {
                    color: "transparent"
                    radius: Theme.radius
                    border.color: Theme.warning
                    border.width: 1
                }
            }

            // 1. Status row.
            Card {
                Layout.fillWidth: true
                RowLayout {
                    anchors.fill: parent
                    StatusIndicator {
                        objectName: "statusIndicator"
                        Layout.fillWidth: true
                        status: page.status
                    }
                    Button {
                        id: connectButton
                        objectName: "connectButton"
                        // While blocked, the two ways out below take its place.
                        visible: !page.blocked
                        // Without the engine service only a tunnel still up may be taken down.
                        enabled: !page.inProgress && (page.engineReady || page.connected)
                        highlighted: page.connected
                        Material.accent: page.connected ? Theme.error : Theme.seed
                        Layout.preferredWidth: 132
                        text: page.inProgress ? "" : page.connected ? page.vpnApp.t("connect_btn_disconnect")
                                                                  : page.vpnApp.t("connect_btn_connect")
                        onClicked: page.connected ? page.controller.startDisconnect()
                                                  : page.controller.startConnect()
                        Keys.onReturnPressed: connectButton.clicked()
                        Keys.onEnterPressed: connectButton.clicked()
                        FocusRing {}
                        BusyIndicator {
                            objectName: "connectSpinner"
                            anchors.centerIn: parent
                            width: 28
                            height: 28
                            visible: page.inProgress
                            running: visible
                        }
                    }
                }
            }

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

            // The block, and both ways out of it at hand.
            Card {
                objectName: "blockedCard"
                Layout.fillWidth: true
                visible: page.blocked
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

            // 2. Error line.
            Label {
                objectName: "errorLine"
                Layout.fillWidth: true
                visible: !page.blocked && !!page.controller && page.controller.lastError !== undefined
                         && page.controller.lastError !== null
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
                    view.displayUrl = Qt.binding(() => page.hasLiInfo ? page.liInfo.serviceUrl : "")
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
