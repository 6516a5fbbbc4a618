import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede.WebView
import Varrowmede

// The service's page inside the Connect page, as tall as its content (100 to 2000 pixels).
Item {
    id: view
    readonly property VpnApp vpnApp: VpnApp
    property string loadUrl
    property string displayUrl
    implicitHeight: web.failed ? failedCard.implicitHeight
                    : web.ready ? web.contentHeight : 200
    Behavior on implicitHeight {
        enabled: web.ready && !web.failed
        NumberAnimation { duration: 300; easing.type: Easing.OutCubic }
    }

    ServiceWebViewState {
        id: web
        objectName: "serviceWebViewState"
        loadUrl: view.loadUrl
        host: viewHost
    }

    Item {
        id: viewHost
        objectName: "serviceWebViewHost"
        anchors.fill: parent
        visible: web.ready && !web.failed
    }
    // Rounded corners: a ring in the page's colour over the view's edges.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -8
        visible: viewHost.visible
        radius: 20
        color: "transparent"
        border.width: 8
        border.color: Theme.window
    }

    BusyIndicator {
        objectName: "serviceWebViewLoading"
        anchors.centerIn: parent
        visible: !web.ready && !web.failed
        running: visible
    }

    Card {
        id: failedCard
        objectName: "serviceWebViewFailed"
        anchors.left: parent.left
        anchors.right: parent.right
        visible: web.failed
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8
            Icon { Layout.alignment: Qt.AlignHCenter; symbol: "cloud_off"; size: 40; color: Theme.hint }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: view.vpnApp.t("service_web_error")
            }
            PageFailureReason {
                objectName: "serviceWebViewFailureReason"
                Layout.fillWidth: true
                kind: web.failureKind
                status: web.failureStatus
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                text: view.displayUrl
                color: Theme.hint
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                OutlinedButton {
                    objectName: "serviceWebViewRetry"
                    text: view.vpnApp.t("retry")
                    symbol: "refresh"
                    onClicked: web.retry()
                }
                OutlinedButton {
                    objectName: "serviceWebViewOpen"
                    text: view.vpnApp.t("messages_open")
                    symbol: "open_in_browser"
                    onClicked: view.vpnApp.openBrowser(view.loadUrl, view.vpnApp.t("service_web_title"))
                }
            }
        }
    }

    component OutlinedButton: Button {
        id: button
        property string symbol
        flat: true
        icon.source: "qrc:/qml/features/common/icons/" + symbol + ".svg"
        icon.width: 18
        icon.height: 18
        Keys.onReturnPressed: button.clicked()
        Keys.onEnterPressed: button.clicked()
        FocusRing {}
        background: Rectangle {
            implicitHeight: 40
            radius: 20
            color: button.down ? Theme.surfaceHigh : "transparent"
            border.color: Theme.outlineVariant
        }
    }
}
