pragma Singleton
import QtQuick
import Varrowmede

// How the screens name a tunnel protocol ("ssl", "wireguard", "auto").
QtObject {
    id: labels
    readonly property VpnApp vpnApp: VpnApp

    function label(name: string): string {
        return name === "ssl" ? "SSL VPN" : name === "wireguard" ? "WireGuard" : labels.vpnApp.t("connect_auto")
    }
}
