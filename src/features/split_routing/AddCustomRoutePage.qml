import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The form that adds one custom rule. A rule the controller refuses keeps the form and its texts
// and shows the reason in a notice. The keyboard starts in the first field; Enter there goes on to
// the address, Enter in the address adds.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property bool aboutExpanded: false
    background: Rectangle { color: Theme.window }

    function _add() {
        const problem = page.controller.addSplitRouteFromUi(targetField.text.trim(),
                                                            nameField.text.trim())
        if (problem === "") {
            page.StackView.view.pop()
            return
        }
        notice.show(problem)
    }

    header: ScreenHeader {
        title: page.vpnApp.t("add_custom_route")
        backName: "addCustomRouteBack"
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
            spacing: 6

            AboutSection {
                objectName: "addRouteAbout"
                Layout.fillWidth: true
                Layout.bottomMargin: 14
                title: page.vpnApp.t("about_add_route")
                description: page.vpnApp.t("about_add_route_desc")
                expanded: page.aboutExpanded
                onToggle: page.aboutExpanded = !page.aboutExpanded
            }
            Label { text: page.vpnApp.t("split_route_name"); color: Theme.hint; font.pixelSize: 13 }
            TextField {
                id: nameField
                objectName: "routeNameField"
                Layout.fillWidth: true
                Layout.bottomMargin: 10
                placeholderText: page.vpnApp.t("split_route_name_hint")
                selectByMouse: true
                focus: true
                onAccepted: targetField.forceActiveFocus(Qt.TabFocusReason)
            }
            Label { text: page.vpnApp.t("split_ip_label"); color: Theme.hint; font.pixelSize: 13 }
            TextField {
                id: targetField
                objectName: "routeTargetField"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                placeholderText: page.vpnApp.t("split_hint")
                inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoAutoUppercase
                selectByMouse: true
                onAccepted: page._add()
            }
            Button {
                id: addButton
                objectName: "addRouteButton"
                Layout.fillWidth: true
                implicitHeight: 44 + topInset + bottomInset
                highlighted: true
                text: page.vpnApp.t("split_add")
                onClicked: page._add()
                Keys.onReturnPressed: addButton.clicked()
                Keys.onEnterPressed: addButton.clicked()
                FocusRing {}
            }
        }
    }

    Notice {
        id: notice
        objectName: "splitNotice"
    }
}
