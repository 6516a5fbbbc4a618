import QtQuick
import QtQuick.Controls
import Varrowmede

// The line of a page's failure card that says why it failed (the page state's failureKind).
Label {
    id: reason
    required property string kind
    required property int status
    readonly property VpnApp vpnApp: VpnApp
    visible: text !== ""
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
    color: Theme.hint
    font.pixelSize: 12
    text: reason.kind === "certificate" ? reason.vpnApp.t("web_failed_certificate")
        : reason.kind === "network" ? reason.vpnApp.t("web_failed_network")
        : reason.kind === "httpStatus" ? reason.vpnApp.t("web_failed_http_status").arg(reason.status)
        : ""
}
