import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede.WebView
import Varrowmede

// The service's Orvel page tab. It lives with the home, so the page loads before the tab opens,
// and reloads with new credentials when the session changes.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    background: Rectangle { color: Theme.window }

    readonly property bool hasPage: web.pageUrl !== ""

    OrvelPageState {
        id: web
        objectName: "orvelState"
        controller: page.controller
        host: viewHost
    }

    header: ScreenHeader {
        showBack: false
        title: page.vpnApp.t("nav_orvel")
        Row {
            visible: web.ready && page.hasPage
            IconButton { objectName: "orvelBack"; symbol: "arrow_back"; tip: page.vpnApp.t("web_back"); onClicked: web.goBack() }
            IconButton { objectName: "orvelForward"; symbol: "arrow_forward"; tip: page.vpnApp.t("web_forward"); onClicked: web.goForward() }
            IconButton { objectName: "orvelHome"; symbol: "home"; tip: page.vpnApp.t("web_home"); onClicked: web.goHome() }
            IconButton { objectName: "orvelReload"; symbol: "refresh"; tip: page.vpnApp.t("web_reload"); onClicked: web.reload() }
        }
    }

    Item {
        id: viewHost
        objectName: "orvelViewHost"
        anchors.fill: parent
        visible: page.hasPage && !web.failed && web.ready
    }

    // No page address.
    ColumnLayout {
        objectName: "orvelPlaceholder"
        anchors.centerIn: parent
        visible: !page.hasPage
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; symbol: "web"; size: 64; color: Theme.disabled }
        Label { Layout.alignment: Qt.AlignHCenter; text: page.vpnApp.t("nav_orvel"); color: Theme.disabled }
    }

    // Failed.
    ColumnLayout {
        objectName: "orvelFailed"
        anchors.centerIn: parent
        visible: page.hasPage && web.failed
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; symbol: "error"; size: 56; color: Theme.error }
        Label { Layout.alignment: Qt.AlignHCenter; text: page.vpnApp.t("service_web_error") }
        PageFailureReason {
            objectName: "orvelFailureReason"
            Layout.fillWidth: true
            kind: web.failureKind
            status: web.failureStatus
        }
        Button {
            id: retryButton
            objectName: "orvelRetry"
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: page.vpnApp.t("retry")
            icon.source: "qrc:/qml/features/common/icons/refresh.svg"
            onClicked: web.retry()
            Keys.onReturnPressed: retryButton.clicked()
            Keys.onEnterPressed: retryButton.clicked()
            FocusRing {}
        }
    }

    // Loading.
    ColumnLayout {
        objectName: "orvelLoading"
        anchors.centerIn: parent
        visible: page.hasPage && !web.failed && !web.ready
        spacing: 12
        BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
        Label { Layout.alignment: Qt.AlignHCenter; text: page.vpnApp.t("service_web_loading"); color: Theme.hint }
    }
}
