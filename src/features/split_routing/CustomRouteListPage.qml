import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The custom bypass rules: deleted at once, without a question; added through the form.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property bool aboutExpanded: false
    background: Rectangle { color: Theme.window }

    SplitRouteListModel {
        id: routes
        controller: page.controller
    }

    header: ScreenHeader {
        title: page.vpnApp.t("custom_route_list")
        backName: "customRouteListBack"
        onBack: page.StackView.view.pop()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 16
        spacing: 12

        AboutSection {
            objectName: "customAbout"
            Layout.preferredWidth: Math.min(page.width - 32, 560)
            Layout.alignment: Qt.AlignHCenter
            title: page.vpnApp.t("about_custom_split")
            description: page.vpnApp.t("about_custom_split_desc")
            expanded: page.aboutExpanded
            onToggle: page.aboutExpanded = !page.aboutExpanded
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                objectName: "splitEmpty"
                anchors.centerIn: parent
                visible: routes.count === 0
                text: page.vpnApp.t("split_empty")
                color: Theme.hint
            }
            SplitRouteList {
                id: list
                objectName: "splitRouteList"
                anchors.fill: parent
                visible: routes.count > 0
                clip: true
                spacing: 4
                model: routes
                ScrollBar.vertical: ScrollBar {}
                onRemoveRequested: (target) => page.controller.removeSplitRouteFromUi(target)
                delegate: Pane {
                    id: routeCard
                    required property int index
                    required property string name
                    required property string target
                    readonly property VpnApp vpnApp: VpnApp
                    objectName: "splitRouteCard_" + index
                    width: Math.min(ListView.view.width - 32, 560)
                    x: (ListView.view.width - width) / 2
                    padding: 4
                    leftPadding: 16
                    background: Rectangle { radius: 8; color: Theme.surface }
                    RowLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        Label {
                            objectName: "splitRouteTitle_" + routeCard.index
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: routeCard.name !== "" ? routeCard.name + "  " + routeCard.target
                                                        : routeCard.target
                            elide: Text.ElideRight
                        }
                        Button {
                            id: deleteButton
                            objectName: "splitRouteDelete_" + routeCard.index
                            flat: true
                            Material.foreground: Theme.error
                            text: routeCard.vpnApp.t("split_delete")
                            onClicked: (routeCard.ListView.view as SplitRouteList).removeRequested(routeCard.target)
                            Keys.onReturnPressed: deleteButton.clicked()
                            Keys.onEnterPressed: deleteButton.clicked()
                            FocusRing {}
                        }
                    }
                }
            }
        }

        ItemDelegate {
            id: addRow
            objectName: "addCustomRouteRow"
            Layout.fillWidth: true
            implicitHeight: 56
            text: page.vpnApp.t("add_custom_route")
            // Tab reaches it (a click still takes no focus); Enter opens it, as Space does.
            focusPolicy: Qt.TabFocus
            Keys.onReturnPressed: addRow.clicked()
            Keys.onEnterPressed: addRow.clicked()
            FocusRing {}
            background: Rectangle {
                color: addRow.down ? Theme.surfaceHigh : Theme.surface
                Rectangle { width: parent.width; height: 1; color: Theme.outline }
            }
            contentItem: RowLayout {
                Item { Layout.fillWidth: true }
                Label { text: addRow.text; color: Theme.primary; font.pixelSize: 15 }
                Icon { symbol: "add"; size: 22; color: Theme.primary }
                Item { Layout.fillWidth: true }
            }
            onClicked: page.StackView.view.push(addPage, { controller: page.controller })
        }
    }

    Component { id: addPage; AddCustomRoutePage {} }
}
