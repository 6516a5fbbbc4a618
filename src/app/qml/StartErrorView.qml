import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The window cannot start (e.g. an unknown engine setting): say why, and offer to quit.
Item {
    id: view
    readonly property VpnApp vpnApp: VpnApp
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(view.width - 48, Theme.pageWidth)
        spacing: 16
        Icon { Layout.alignment: Qt.AlignHCenter; symbol: "error"; size: 48; color: Theme.error }
        Label {
            objectName: "startErrorText"
            Layout.fillWidth: true
            text: view.vpnApp.startError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.text
        }
        Button {
            id: quitButton
            objectName: "startErrorQuit"
            Layout.alignment: Qt.AlignHCenter
            text: view.vpnApp.t("ok")
            highlighted: true
            onClicked: view.vpnApp.quitAfterStartError()
            Keys.onReturnPressed: quitButton.clicked()
            Keys.onEnterPressed: quitButton.clicked()
            FocusRing {}
        }
    }
}
