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

    // The protocol's label for the line under a node's name; empty when the name says it already
    // (services often name their nodes "Tokyo · WireGuard" or "Shanghai SSL"), so that it shows
    // once. The name says it with the label, or with the protocol's short name as a word of its own.
    function detail(nodeName: string, protocolName: string): string {
        const text = labels.label(protocolName)
        const name = nodeName.toLowerCase()
        if (name.includes(text.toLowerCase())) return ""
        const words = protocolName === "ssl" ? ["ssl"] : protocolName === "wireguard" ? ["wireguard", "wg"] : []
        return words.some(word => new RegExp("\\b" + word + "\\b").test(name)) ? "" : text
    }
}
