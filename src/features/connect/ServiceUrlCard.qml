import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The quick-service card: opens the in-app browser on the service's page. Tab reaches it (a click
// still takes no focus) and Enter opens it, as Space does.
ItemDelegate {
    id: card
    readonly property VpnApp vpnApp: VpnApp
    property string address
    signal opened()
    implicitHeight: 68
    focusPolicy: Qt.TabFocus
    onClicked: card.opened()
    Keys.onReturnPressed: card.clicked()
    Keys.onEnterPressed: card.clicked()
    background: Rectangle {
        radius: Theme.radius
        color: card.hovered ? Theme.surfaceHigh : Theme.surface
        border.color: Theme.outline
    }
    contentItem: RowLayout {
        spacing: 12
        Icon { symbol: "public"; color: Theme.primary }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: card.vpnApp.t("service_web_entry"); font.weight: Font.Medium }
            Label {
                objectName: "quickServiceAddress"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: card.address
                color: Theme.hint
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Icon { symbol: "open_in_new"; color: Theme.hint; size: 20 }
    }
    FocusRing {}
}
