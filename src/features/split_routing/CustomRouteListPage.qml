import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../common"
import "../settings"

// The custom bypass rules: deleted at once, without a question; added through the form.
Page {
    id: page
    property var controller
    property bool aboutExpanded: false
    readonly property var routes: controller ? controller.splitRoutes : []
    background: Rectangle { color: Theme.window }

    header: ScreenHeader {
        title: vpnApp.t("custom_route_list")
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
            title: vpnApp.t("about_custom_split")
            description: vpnApp.t("about_custom_split_desc")
            expanded: page.aboutExpanded
            onToggle: page.aboutExpanded = !page.aboutExpanded
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                objectName: "splitEmpty"
                anchors.centerIn: parent
                visible: page.routes.length === 0
                text: vpnApp.t("split_empty")
                color: Theme.hint
            }
            ListView {
                id: list
                objectName: "splitRouteList"
                anchors.fill: parent
                visible: page.routes.length > 0
                clip: true
                spacing: 4
                model: page.routes
                ScrollBar.vertical: ScrollBar {}
                delegate: Pane {
                    required property var modelData
                    required property int index
                    objectName: "splitRouteCard_" + index
                    width: Math.min(list.width - 32, 560)
                    x: (list.width - width) / 2
                    padding: 4
                    leftPadding: 16
                    background: Rectangle { radius: 8; color: Theme.surface }
                    RowLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        Label {
                            objectName: "splitRouteTitle_" + index
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: modelData.name !== "" ? modelData.name + "  " + modelData.target
                                                        : modelData.target
                            elide: Text.ElideRight
                        }
                        Button {
                            objectName: "splitRouteDelete_" + index
                            flat: true
                            Material.foreground: Theme.error
                            text: vpnApp.t("split_delete")
                            onClicked: page.controller.removeSplitRouteFromUi(modelData.target)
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
            text: vpnApp.t("add_custom_route")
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
