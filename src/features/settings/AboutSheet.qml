import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// About the product, with the service's own contact details where it gives them. The values are
// read when the sheet opens and stay as they were while it is open.
BottomSheet {
    id: sheet
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property aboutValues values

    onAboutToShow: if (sheet.controller) sheet.values = sheet.controller.aboutValues()

    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            spacing: 12
            Icon { symbol: "vpn_lock"; size: 32; color: Theme.primary }
            Label {
                Layout.fillWidth: true
                text: sheet.vpnApp.t("about_orvel")
                font.pixelSize: 20
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        Label {
            objectName: "aboutVersion"
            text: sheet.vpnApp.t("about_version").replace("{version}", sheet.vpnApp.appVersion)
            color: Theme.hint
        }
        Label {
            objectName: "aboutDescription"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: sheet.values.description
            color: Theme.hint
            lineHeight: 1.3
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "aboutTeam"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: sheet.values.team
            font.italic: true
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.topMargin: 4
            spacing: 8
            Icon { symbol: "mail"; size: 18; color: Theme.primary }
            Label { text: sheet.vpnApp.t("about_orvel_contact"); font.weight: Font.Medium }
        }
        TextEdit {
            objectName: "aboutEmail"
            Layout.fillWidth: true
            Layout.leftMargin: 18 + 8  // under the text beside the mail symbol
            textFormat: TextEdit.PlainText
            text: sheet.values.email
            readOnly: true
            selectByMouse: true
            color: Theme.primary
            selectionColor: Theme.outlineVariant
            font.pixelSize: 14
            wrapMode: TextEdit.Wrap
        }
        Button {
            objectName: "aboutVisitWebsite"
            Layout.fillWidth: true
            Layout.topMargin: 8
            flat: true
            text: sheet.vpnApp.t("visit_orvel_website")
            font.capitalization: Font.MixedCase
            icon.source: "qrc:/qml/features/common/icons/public.svg"
            icon.color: Theme.primary
            background: Rectangle {
                implicitHeight: 44
                radius: 22
                color: (parent as Button).down ? Theme.surfaceHigh : "transparent"
                border.color: Theme.outlineVariant
            }
            onClicked: {
                const address = sheet.values.website
                sheet.close()
                sheet.vpnApp.openBrowser(address, "")
            }
            // The sheet's content is made late: its parts carry no ids.
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing {}
        }
    }
}
