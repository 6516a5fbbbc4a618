import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede.WebView
import "../common"
import "../settings"

// A simple in-app browser over the home. Its fixed texts are the same in both languages.
Page {
    id: page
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
        title: web.pageTitle !== "" ? web.pageTitle : "浏览器"
        titleName: "browserTitle"
        backName: "browserClose"
        onBack: page.StackView.view.pop()
        IconButton { objectName: "browserBack"; enabled: web.ready; symbol: "arrow_back"; tip: "后退"; onClicked: web.goBack() }
        IconButton { objectName: "browserForward"; enabled: web.ready; symbol: "arrow_forward"; tip: "前进"; onClicked: web.goForward() }
        IconButton { objectName: "browserHome"; enabled: web.ready; symbol: "home"; tip: "首页"; onClicked: web.goHome() }
        IconButton { objectName: "browserReload"; enabled: web.ready; symbol: "refresh"; tip: "刷新"; onClicked: web.reload() }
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
        Label { Layout.alignment: Qt.AlignHCenter; text: "加载失败" }
        Button {
            objectName: "browserRetry"
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: "重试"
            icon.source: "qrc:/qml/features/common/icons/refresh.svg"
            onClicked: web.retry()
        }
    }

    BusyIndicator {
        objectName: "browserLoading"
        anchors.centerIn: parent
        visible: !web.ready && !web.failed
        running: visible
    }
}
