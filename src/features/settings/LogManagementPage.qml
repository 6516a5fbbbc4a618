import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The diagnostic report, rebuilt whenever what it shows changes, with Clear and Upload.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property string report: controller ? controller.diagnosticReport() : ""
    readonly property bool blank: report.trim() === ""

    function refresh() { page.report = page.controller.diagnosticReport() }
    background: Rectangle { color: Theme.window }

    function escapeHtml(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    ReportWatcher {
        controller: page.controller
        onReportChanged: page.refresh()
    }
    Connections {
        target: page.controller
        function onLogUploadResultChanged() { page.refresh() }
    }

    header: ScreenHeader {
        title: page.vpnApp.t("log_management")
        backName: "logManagementBack"
        onBack: page.StackView.view.pop()
    }

    Flickable {
        id: reportView
        objectName: "logReportView"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: buttonBar.top
        visible: !page.blank
        clip: true
        contentHeight: reportText.implicitHeight + 32
        ScrollBar.vertical: ScrollBar {}
        TextEdit {
            id: reportText
            objectName: "logReportText"
            x: 16
            y: 16
            width: reportView.width - 32
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            font.family: "monospace"
            font.pixelSize: 12
            color: Theme.text
            selectionColor: Theme.outlineVariant
            // Rich text only for the line height; the report itself is shown as plain text.
            text: "<div style=\"line-height:150%; white-space:pre-wrap;\">"
                  + page.escapeHtml(page.report) + "</div>"
        }
    }

    ColumnLayout {
        objectName: "logEmpty"
        anchors.centerIn: reportView
        visible: page.blank
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "description"
            size: 48
            color: Theme.disabled
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: page.vpnApp.t("log_empty")
            color: Theme.disabled
        }
    }

    Rectangle {
        id: buttonBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        implicitHeight: 76
        color: Theme.surface
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 8
            spacing: 12
            Button {
                id: clearButton
                objectName: "logClearButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: !page.blank
                flat: true
                text: page.vpnApp.t("log_clear")
                icon.source: "qrc:/qml/features/common/icons/delete.svg"
                background: Rectangle {
                    implicitHeight: 44
                    radius: 22
                    color: clearButton.down ? Theme.surfaceHigh : "transparent"
                    border.color: clearButton.enabled ? Theme.outlineVariant : Theme.outline
                }
                onClicked: clearDialog.open()
                Keys.onReturnPressed: clearButton.clicked()
                Keys.onEnterPressed: clearButton.clicked()
                FocusRing {}
            }
            Button {
                id: uploadOpenButton
                objectName: "logUploadOpenButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                highlighted: true
                text: page.vpnApp.t("settings_log_upload")
                icon.source: "qrc:/qml/features/common/icons/upload.svg"
                onClicked: {
                    // A result of an earlier upload is not shown on the new page.
                    page.controller.resetLogUploadResult()
                    page.StackView.view.push(uploadPage, { controller: page.controller })
                }
                Keys.onReturnPressed: uploadOpenButton.clicked()
                Keys.onEnterPressed: uploadOpenButton.clicked()
                FocusRing {}
            }
        }
    }

    function _confirmClear() { clearDialog.open() }

    ConfirmDialog {
        id: clearDialog
        objectName: "logClearDialog"
        title: page.vpnApp.t("log_clear")
        text: page.vpnApp.t("log_clear_confirm")
        onConfirmed: {
            page.controller.clearLog()
            page.refresh()
            notice.show(page.vpnApp.t("log_cleared"))
        }
    }

    Notice {
        id: notice
        objectName: "logNotice"
        anchors.bottomMargin: buttonBar.height + 16
    }

    Component { id: uploadPage; LogUploadPage {} }
}
