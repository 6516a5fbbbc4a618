import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede.WebView
import Varrowmede

// A simple in-app browser over the home.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    property string address
    property string openerTitle
    background: Rectangle { color: Theme.window }

    InternalBrowserPageState {
        id: web
        objectName: "browserState"
        url: page.address
        initialTitle: page.openerTitle
        host: viewHost
    }

    header: ScreenHeader {
        title: web.pageTitle !== "" ? web.pageTitle : page.vpnApp.t("browser_title")
        titleName: "browserTitle"
        backName: "browserClose"
        onBack: page.StackView.view.pop()
        IconButton { objectName: "browserBack"; enabled: web.ready; symbol: "arrow_back"; tip: page.vpnApp.t("web_back"); onClicked: web.goBack() }
        IconButton { objectName: "browserForward"; enabled: web.ready; symbol: "arrow_forward"; tip: page.vpnApp.t("web_forward"); onClicked: web.goForward() }
        IconButton { objectName: "browserHome"; enabled: web.ready; symbol: "home"; tip: page.vpnApp.t("web_home"); onClicked: web.goHome() }
        IconButton { objectName: "browserReload"; enabled: web.ready; symbol: "refresh"; tip: page.vpnApp.t("web_reload"); onClicked: web.reload() }
    }

    Item {
        id: viewHost
        objectName: "browserViewHost"
        anchors.fill: parent
        visible: web.ready && !web.failed
    }

    ColumnLayout {
        objectName: "browserFailed"
        anchors.centerIn: parent
        visible: web.failed
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; symbol: "error"; size: 56; color: Theme.error }
        Label { Layout.alignment: Qt.AlignHCenter; text: page.vpnApp.t("browser_load_failed") }
        PageFailureReason {
            objectName: "browserFailureReason"
            Layout.fillWidth: true
            kind: web.failureKind
            status: web.failureStatus
        }
        Button {
            id: retryButton
            objectName: "browserRetry"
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

    BusyIndicator {
        objectName: "browserLoading"
        anchors.centerIn: parent
        visible: !web.ready && !web.failed
        running: visible
    }
}
