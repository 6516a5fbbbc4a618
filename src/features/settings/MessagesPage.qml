import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The messages the service pushed, newest first. Being on this screen reads them: the badge on
// the settings tab goes away.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    required property MessageListModel messages
    background: Rectangle { color: Theme.window }

    // A link opens in the app's browser; one that carries credentials is signed in the way the
    // service's own pages are.
    function openLink(url: string, carryCredentials: bool) {
        if (!/^https?:\/\//i.test(url)) {
            notice.show(page.vpnApp.t("messages_cannot_open"))
            return
        }
        page.vpnApp.openBrowser(carryCredentials ? page.controller.buildAuthUrl(url) : url,
                                page.vpnApp.t("messages_title"))
    }

    Component.onCompleted: page.messages.markAllRead()
    Connections {
        target: page.messages
        function onCountChanged() { page.messages.markAllRead() }
    }

    header: ScreenHeader {
        title: page.vpnApp.t("messages_title")
        onBack: page.StackView.view.pop()
    }

    Label {
        objectName: "messagesEmpty"
        anchors.centerIn: parent
        visible: list.count === 0
        text: page.vpnApp.t("messages_empty")
        color: Theme.hint
    }

    MessageList {
        id: list
        objectName: "messagesList"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        clip: true
        model: page.messages
        onOpenRequested: (url, carryCredentials) => page.openLink(url, carryCredentials)
        delegate: Card {
            id: row
            readonly property MessageList list: ListView.view as MessageList
            required property string text
            required property string url
            required property bool carryCredentials
            required property string receivedAt
            width: ListView.view.width
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 6
                Label {
                    text: row.receivedAt
                    color: Theme.hint
                    font.pixelSize: 12
                }
                Label {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    text: row.text
                }
                Button {
                    id: openButton
                    objectName: "messageOpen"
                    visible: row.url !== ""
                    flat: true
                    text: VpnApp.t("messages_open")
                    onClicked: row.list.openRequested(row.url, row.carryCredentials)
                    Keys.onReturnPressed: openButton.clicked()
                    Keys.onEnterPressed: openButton.clicked()
                    FocusRing {}
                }
            }
        }
    }

    Notice {
        id: notice
        objectName: "messagesNotice"
    }
}
