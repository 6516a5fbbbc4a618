import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The split-routing toggle, whether a full tunnel leaves the local network reachable, and the way
// to the custom rules.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property bool aboutExpanded: false
    background: Rectangle { color: Theme.window }

    header: ScreenHeader {
        title: page.vpnApp.t("local_split_routing")
        backName: "splitRoutingBack"
        onBack: page.StackView.view.pop()
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 32, 560)
            x: (scroller.width - width) / 2
            y: 16
            spacing: 16

            AboutSection {
                objectName: "splitAbout"
                Layout.fillWidth: true
                title: page.vpnApp.t("about_local_split")
                description: page.vpnApp.t("about_local_split_desc")
                expanded: page.aboutExpanded
                onToggle: page.aboutExpanded = !page.aboutExpanded
            }
            Pane {
                Layout.fillWidth: true
                padding: 16
                background: Rectangle { radius: Theme.radius; color: Theme.surface }
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: page.vpnApp.t("split_toggle"); font.pixelSize: 15 }
                        Label {
                            Layout.fillWidth: true
                            text: page.vpnApp.t("split_toggle_desc")
                            color: Theme.hint
                            font.pixelSize: 12
                            wrapMode: Text.WordWrap
                        }
                    }
                    Switch {
                        id: toggle
                        objectName: "splitToggle"
                        checked: !!page.controller && page.controller.splitRoutingEnabled
                        onToggled: {
                            page.controller.startSetSplitRoutingEnabled(checked)
                            // Keep following the controller after the user's own change.
                            toggle.checked = Qt.binding(() => !!page.controller
                                                        && page.controller.splitRoutingEnabled)
                        }
                        FocusRing { radius: height / 2 }
                    }
                }
            }
            Pane {
                Layout.fillWidth: true
                padding: 16
                background: Rectangle { radius: Theme.radius; color: Theme.surface }
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: page.vpnApp.t("allow_lan_toggle"); font.pixelSize: 15 }
                        Label {
                            objectName: "allowLanDescription"
                            Layout.fillWidth: true
                            text: page.vpnApp.t("allow_lan_toggle_desc")
                            color: Theme.hint
                            font.pixelSize: 12
                            wrapMode: Text.WordWrap
                        }
                    }
                    Switch {
                        id: allowLan
                        objectName: "allowLanToggle"
                        checked: !!page.controller && page.controller.allowLocalNetwork
                        onToggled: {
                            page.controller.startSetAllowLocalNetwork(checked)
                            allowLan.checked = Qt.binding(() => !!page.controller
                                                          && page.controller.allowLocalNetwork)
                        }
                        FocusRing { radius: height / 2 }
                    }
                }
            }
            ItemDelegate {
                id: listRow
                objectName: "customRouteListRow"
                Layout.fillWidth: true
                implicitHeight: 56
                text: page.vpnApp.t("custom_route_list")
                // Tab reaches it (a click still takes no focus); Enter opens it, as Space does.
                focusPolicy: Qt.TabFocus
                Keys.onReturnPressed: listRow.clicked()
                Keys.onEnterPressed: listRow.clicked()
                FocusRing {}
                background: Rectangle {
                    radius: Theme.radius
                    color: listRow.down ? Theme.surfaceHigh : Theme.surface
                }
                contentItem: RowLayout {
                    Label { Layout.fillWidth: true; text: listRow.text; font.pixelSize: 15 }
                    Icon { symbol: "chevron_right"; size: 20; color: Theme.hint }
                }
                onClicked: page.StackView.view.push(listPage, { controller: page.controller })
            }
        }
    }

    Component { id: listPage; CustomRouteListPage {} }
}
