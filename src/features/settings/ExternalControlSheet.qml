import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../common"

// The external-control switch. It shows the toggle as it was when the sheet opened; a change is
// stored by the controller and closes the sheet.
BottomSheet {
    id: sheet
    property var controller

    onAboutToShow: toggle.checked = sheet.controller ? sheet.controller.externalControlEnabled : false

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: vpnApp.t("external_control")
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            text: vpnApp.t("external_control_desc")
            color: Theme.hint
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Label {
                Layout.fillWidth: true
                text: vpnApp.t("external_control")
                font.pixelSize: 15
            }
            Switch {
                id: toggle
                objectName: "externalControlSwitch"
                onToggled: {
                    sheet.controller.startSetExternalControlEnabled(checked)
                    sheet.close()
                }
            }
        }
    }
}
