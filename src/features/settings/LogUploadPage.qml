import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../common"

// Sends the diagnostic report to the backend of a chosen saved service. The upload, its busy flag
// and its result belong to the controller; the page shows them.
Page {
    id: page
    property var controller
    property string selectedServiceId: ""  // "" for none
    property bool aboutExpanded: true
    property string report: controller ? controller.diagnosticReport() : ""
    readonly property var services: controller ? controller.services : []
    readonly property var result: controller ? controller.logUploadResult : undefined
    readonly property bool hasResult: result !== undefined && result !== null
    background: Rectangle { color: Theme.window }

    // With nothing chosen yet, the active service is, else the first one.
    function preselect() {
        if (page.selectedServiceId !== "" || page.services.length === 0) return
        let chosen = page.services[0]
        for (let i = 0; i < page.services.length; ++i) {
            if (page.services[i].isActive) { chosen = page.services[i]; break }
        }
        page.selectedServiceId = chosen.id
    }

    function refresh() {
        page.report = page.controller.diagnosticReport()
        page.preselect()
    }

    function upload() {
        let address = ""
        for (let i = 0; i < page.services.length; ++i) {
            if (page.services[i].id === page.selectedServiceId) { address = page.services[i].liUrl; break }
        }
        page.controller.startUploadLog(address)
    }

    Component.onCompleted: preselect()
    ReportWatcher {
        controller: page.controller
        onReportChanged: page.refresh()
    }
    Connections {
        target: page.controller
        function onServicesChanged() { page.refresh() }  // the service choice
    }

    header: ScreenHeader {
        title: vpnApp.t("settings_log_upload")
        backName: "logUploadBack"
        onBack: page.StackView.view.pop()
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 32, 560)
            x: (scroller.width - width) / 2
            y: 16
            spacing: 0

            AboutSection {
                objectName: "logUploadAbout"
                Layout.fillWidth: true
                title: vpnApp.t("log_upload_about")
                description: vpnApp.t("log_upload_about_desc")
                expanded: page.aboutExpanded
                onToggle: page.aboutExpanded = !page.aboutExpanded
            }
            Label {
                Layout.topMargin: 24
                Layout.bottomMargin: 8
                text: vpnApp.t("log_select_service")
                font.weight: Font.Medium
                font.pixelSize: 15
            }
            Repeater {
                model: page.services
                delegate: ItemDelegate {
                    id: card
                    required property var modelData
                    required property int index
                    readonly property bool selected: modelData.id === page.selectedServiceId
                    objectName: "logServiceCard_" + index
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    implicitHeight: 56
                    leftPadding: 8
                    text: (modelData.serverName !== "" ? modelData.serverName : modelData.liUrl)
                          + " (" + modelData.username + ")"
                    onClicked: page.selectedServiceId = modelData.id
                    background: Rectangle {
                        radius: Theme.radius
                        color: card.hovered ? Theme.surfaceHigh : Theme.surface
                        border.color: Theme.primary
                        border.width: card.selected ? 1.5 : 0
                    }
                    contentItem: RowLayout {
                        spacing: 4
                        RadioButton {
                            checked: card.selected
                            onClicked: page.selectedServiceId = card.modelData.id
                        }
                        Label {
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: card.text
                            elide: Text.ElideRight
                        }
                    }
                }
            }
            Button {
                id: uploadButton
                objectName: "logUploadButton"
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 48 + topInset + bottomInset
                highlighted: true
                enabled: page.controller && !page.controller.logUploading
                         && page.controller.loggedIn && page.report.trim() !== ""
                text: page.controller && page.controller.logUploading
                      ? vpnApp.t("settings_log_uploading") : vpnApp.t("settings_log_upload")
                onClicked: page.upload()
                contentItem: Item {
                    implicitWidth: buttonRow.implicitWidth
                    implicitHeight: buttonRow.implicitHeight
                    Row {
                        id: buttonRow
                        anchors.centerIn: parent
                        spacing: 8
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !(page.controller && page.controller.logUploading)
                            symbol: "upload"
                            size: 20
                            color: uploadButton.enabled ? "white" : Theme.disabled
                        }
                        BusyIndicator {
                            objectName: "logUploadSpinner"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !!page.controller && page.controller.logUploading
                            running: visible
                            width: 18
                            height: 18
                            padding: 0
                            Material.accent: "white"
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: uploadButton.text
                            font.weight: Font.Medium
                            color: uploadButton.enabled || (page.controller && page.controller.logUploading)
                                   ? "white" : Theme.disabled
                        }
                    }
                }
            }
            RowLayout {
                objectName: "logUploadResult"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                visible: page.hasResult
                spacing: 6
                readonly property bool success: page.result === "success"
                Icon {
                    symbol: parent.success ? "check_circle" : "error"
                    size: 16
                    color: parent.success ? Theme.success : Theme.error
                }
                Label {
                    objectName: "logUploadResultText"
                    text: parent.success ? vpnApp.t("settings_log_upload_success")
                                         : vpnApp.t("settings_log_upload_fail")
                    color: parent.success ? Theme.success : Theme.error
                    font.pixelSize: 13
                }
            }
        }
    }
}
