import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// Sends the diagnostic report to the backend of a chosen saved service. The upload, its busy flag
// and its result belong to the controller; the page shows them.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AppController controller
    property string selectedServiceId: ""  // "" for none
    property bool aboutExpanded: true
    property string report: controller ? controller.diagnosticReport() : ""
    readonly property string result: controller ? controller.logUploadResult : ""
    readonly property bool hasResult: result !== ""
    background: Rectangle { color: Theme.window }

    // With nothing chosen yet, the active service is, else the first one.
    function preselect() {
        if (page.selectedServiceId === "") page.selectedServiceId = services.preferredServiceId()
    }

    function refresh() {
        page.report = page.controller.diagnosticReport()
        page.preselect()
    }

    function upload() {
        page.controller.startUploadLog(services.liUrlOf(page.selectedServiceId))
    }

    ServiceListModel {
        id: services
        controller: page.controller
        onCountChanged: page.preselect()  // the service choice
    }
    Component.onCompleted: preselect()
    ReportWatcher {
        controller: page.controller
        onReportChanged: page.refresh()
    }
    Connections {
        target: page.controller
        function onServicesChanged() { page.refresh() }
    }

    header: ScreenHeader {
        title: page.vpnApp.t("settings_log_upload")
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
                title: page.vpnApp.t("log_upload_about")
                description: page.vpnApp.t("log_upload_about_desc")
                expanded: page.aboutExpanded
                onToggle: page.aboutExpanded = !page.aboutExpanded
            }
            Label {
                Layout.topMargin: 24
                Layout.bottomMargin: 8
                text: page.vpnApp.t("log_select_service")
                font.weight: Font.Medium
                font.pixelSize: 15
            }
            UploadServiceChoices {
                Layout.fillWidth: true
                model: services
                selectedServiceId: page.selectedServiceId
                onPicked: (serviceId) => page.selectedServiceId = serviceId
                delegate: ItemDelegate {
                    id: card
                    required property int index
                    required property string serviceId
                    required property string title
                    required property string username
                    readonly property UploadServiceChoices choices: card.parent as UploadServiceChoices
                    readonly property bool selected: !!choices && serviceId === choices.selectedServiceId
                    objectName: "logServiceCard_" + index
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    implicitHeight: 56
                    leftPadding: 8
                    text: title + " (" + username + ")"
                    onClicked: card.choices.picked(card.serviceId)
                    background: Rectangle {
                        radius: Theme.radius
                        color: card.hovered ? Theme.surfaceHigh : Theme.surface
                        border.color: Theme.primary
                        border.width: card.selected ? 1.5 : 0
                    }
                    contentItem: RowLayout {
                        spacing: 4
                        // The card's stop for the keyboard: Space or Enter chooses the service.
                        // No id: the card's content is made late, its parts carry none.
                        RadioButton {
                            checked: card.selected
                            onClicked: card.choices.picked(card.serviceId)
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            FocusRing { radius: height / 2 }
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
                      ? page.vpnApp.t("settings_log_uploading") : page.vpnApp.t("settings_log_upload")
                onClicked: page.upload()
                Keys.onReturnPressed: uploadButton.clicked()
                Keys.onEnterPressed: uploadButton.clicked()
                FocusRing {}
                contentItem: UploadButtonFace {
                    uploading: !!page.controller && page.controller.logUploading
                    active: uploadButton.enabled
                    text: uploadButton.text
                }
            }
            RowLayout {
                id: resultRow
                objectName: "logUploadResult"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                visible: page.hasResult
                spacing: 6
                readonly property bool success: page.result === "success"
                Icon {
                    symbol: resultRow.success ? "check_circle" : "error"
                    size: 16
                    color: resultRow.success ? Theme.success : Theme.error
                }
                Label {
                    objectName: "logUploadResultText"
                    text: resultRow.success ? page.vpnApp.t("settings_log_upload_success")
                                         : page.vpnApp.t("settings_log_upload_fail")
                    color: resultRow.success ? Theme.success : Theme.error
                    font.pixelSize: 13
                }
            }
        }
    }

    // The upload button's face, centred: the upload symbol or, while uploading, a spinner; then
    // the text.
    component UploadButtonFace: Item {
        id: face
        property bool uploading: false
        property bool active: true
        property string text
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: !face.uploading
                symbol: "upload"
                size: 20
                color: face.active ? "white" : Theme.disabled
            }
            BusyIndicator {
                objectName: "logUploadSpinner"
                anchors.verticalCenter: parent.verticalCenter
                visible: face.uploading
                running: visible
                width: 18
                height: 18
                padding: 0
                Material.accent: "white"
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: face.text
                font.weight: Font.Medium
                color: face.active || face.uploading ? "white" : Theme.disabled
            }
        }
    }
}
