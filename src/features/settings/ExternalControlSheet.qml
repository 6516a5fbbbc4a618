import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// The external-control switch. It shows the toggle as it was when the sheet opened; a change is
// stored by the controller and closes the sheet.
BottomSheet {
    id: sheet
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller

    // What the switch shows: the controller's value when the sheet opened, then the user's choice.
    property bool shownEnabled: false

    onAboutToShow: sheet.shownEnabled = sheet.controller ? sheet.controller.externalControlEnabled : false

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: sheet.vpnApp.t("external_control")
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            text: sheet.vpnApp.t("external_control_desc")
            color: Theme.hint
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Label {
                Layout.fillWidth: true
                text: sheet.vpnApp.t("external_control")
                font.pixelSize: 15
            }
            Switch {
                objectName: "externalControlSwitch"
                checked: sheet.shownEnabled
                onToggled: {
                    sheet.shownEnabled = checked
                    sheet.controller.startSetExternalControlEnabled(checked)
                    sheet.close()
                }
                FocusRing { radius: height / 2 }
            }
        }
    }
}
