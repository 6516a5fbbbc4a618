import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "features/common"

// The window cannot start (e.g. an unknown engine setting): say why, and offer to quit.
Item {
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, Theme.pageWidth)
        spacing: 16
        Icon { Layout.alignment: Qt.AlignHCenter; symbol: "error"; size: 48; color: Theme.error }
        Label {
            objectName: "startErrorText"
            Layout.fillWidth: true
            text: vpnApp.startError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.text
        }
        Button {
            objectName: "startErrorQuit"
            Layout.alignment: Qt.AlignHCenter
            text: vpnApp.t("ok")
            highlighted: true
            onClicked: vpnApp.quitAfterStartError()
        }
    }
}
