import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// A returning user's automatic sign-in at start.
Item {
    id: view
    readonly property VpnApp vpnApp: VpnApp

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
        Label {
            objectName: "signingInText"
            Layout.alignment: Qt.AlignHCenter
            text: view.vpnApp.t("login_busy")
        }
    }
}
