import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varrowmede

// The add-service wizard: form, verifying, error. The rules live in its state object.
Page {
    id: page
    readonly property VpnApp vpnApp: VpnApp
    required property AddServicePageState wizard
    required property AppController controller
    signal closeRequested()

    readonly property int step: wizard ? wizard.step : WizardStep.InputForm
    background: Rectangle { color: Theme.window }

    header: ToolBar {
        Material.background: Theme.window
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 8
            ToolButton {
                id: backButton
                objectName: "wizardBack"
                visible: page.step === WizardStep.Failed || ((page.step === WizardStep.InputForm || page.step === WizardStep.Done)
                                             && page.controller && page.controller.loggedIn)
                icon.source: "qrc:/qml/features/common/icons/arrow_back.svg"
                onClicked: page.step === WizardStep.Failed ? page.wizard.backToForm() : page.closeRequested()
                Keys.onReturnPressed: backButton.clicked()
                Keys.onEnterPressed: backButton.clicked()
                FocusRing { radius: height / 2 }
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 8
                text: page.step === WizardStep.Verifying ? page.vpnApp.t("add_service_verifying")
                      : page.step === WizardStep.Failed ? page.vpnApp.t("add_service_title")
                      : page.vpnApp.t("add_service_welcome")
                font.pixelSize: 18
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            Button {
                id: addAction
                objectName: "wizardAddAction"
                visible: page.step === WizardStep.InputForm || page.step === WizardStep.Done
                flat: true
                text: page.vpnApp.t("add_service_button")
                enabled: page.wizard && !page.wizard.busy
                onClicked: page.wizard.submit()
                Keys.onReturnPressed: addAction.clicked()
                Keys.onEnterPressed: addAction.clicked()
                FocusRing {}
            }
        }
    }

    // The form.
    Flickable {
        id: form
        anchors.fill: parent
        visible: page.step === WizardStep.InputForm || page.step === WizardStep.Done
        contentHeight: formColumn.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: formColumn
            width: Math.min(form.width - 48, Theme.pageWidth)
            x: (form.width - width) / 2
            y: 24
            spacing: 16

            Icon {
                Layout.alignment: Qt.AlignHCenter
                symbol: "vpn_lock"
                size: 72
                color: Theme.primary
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.vpnApp.t("add_service_description")
                color: Theme.hint
                wrapMode: Text.WordWrap
                lineHeight: 1.3
            }
            WizardField {
                id: addressField
                objectName: "addressField"
                label: page.vpnApp.t("add_service_address")
                placeholder: page.vpnApp.t("add_step1_hint")
                iconName: "dns"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                value: page.wizard ? page.wizard.address : ""
                onEdited: (text) => page.wizard.address = text
                onAccepted: page.wizard.submit()
                KeyNavigation.tab: usernameField.input
            }
            WizardField {
                id: usernameField
                objectName: "usernameField"
                label: page.vpnApp.t("add_service_username")
                placeholder: page.vpnApp.t("add_step2_hint_user")
                iconName: "person"
                inputMethodHints: Qt.ImhNoAutoUppercase
                value: page.wizard ? page.wizard.username : ""
                onEdited: (text) => page.wizard.username = text
                onAccepted: page.wizard.submit()
                KeyNavigation.tab: passwordField.input
            }
            WizardField {
                id: passwordField
                objectName: "passwordField"
                label: page.vpnApp.t("add_service_password")
                placeholder: page.vpnApp.t("add_step2_hint_pwd")
                iconName: "lock"
                secret: page.wizard ? page.wizard.passwordHidden : true
                showEye: true
                value: page.wizard ? page.wizard.password : ""
                onEdited: (text) => page.wizard.password = text
                onAccepted: page.wizard.submit()
                onEyeClicked: page.wizard.togglePasswordHidden()
                KeyNavigation.tab: submitButton
            }
            Button {
                id: submitButton
                objectName: "wizardSubmit"
                Layout.fillWidth: true
                Layout.topMargin: 8
                highlighted: true
                text: page.vpnApp.t("add_service_button")
                onClicked: page.wizard.submit()
                Keys.onReturnPressed: submitButton.clicked()
                Keys.onEnterPressed: submitButton.clicked()
                FocusRing {}
            }
        }
    }

    // Verifying.
    ColumnLayout {
        objectName: "verifyingView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 400)
        visible: page.step === WizardStep.Verifying
        spacing: 24
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            running: parent.visible
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.vpnApp.t("add_service_verifying_desc")
            color: Theme.hint
            wrapMode: Text.WordWrap
        }
    }

    // Error: centred, and scrolling when a long reason does not fit.
    Flickable {
        id: errorScroller
        anchors.fill: parent
        visible: page.step === WizardStep.Failed
        contentHeight: Math.max(height, errorView.implicitHeight + 48)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: errorView
            objectName: "errorView"
            x: (errorScroller.width - width) / 2
            y: (errorScroller.contentHeight - implicitHeight) / 2
            width: Math.min(errorScroller.width - 48, 420)
            spacing: 20
            Icon {
                Layout.alignment: Qt.AlignHCenter
                symbol: "error"
                size: 64
                color: Theme.error
            }
            Label {
                objectName: "wizardErrorText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                text: page.wizard && page.wizard.errorText !== "" ? page.wizard.errorText : page.vpnApp.t("err_login_failed")
                color: Theme.error
                wrapMode: Text.WordWrap
            }
            Button {
                id: retryButton
                objectName: "wizardRetry"
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                text: page.vpnApp.t("retry")
                onClicked: page.wizard.backToForm()
                Keys.onReturnPressed: retryButton.clicked()
                Keys.onEnterPressed: retryButton.clicked()
                FocusRing {}
            }
        }
    }

    // Each step puts the keyboard where the user goes on: the form in its first field, a failure
    // on Retry; while verifying, away from the hidden fields.
    function focusStep() {
        if (page.step === WizardStep.InputForm) addressField.input.forceActiveFocus()
        else if (page.step === WizardStep.Failed) retryButton.forceActiveFocus()
        else if (page.step === WizardStep.Verifying) page.forceActiveFocus()
    }
    onStepChanged: page.focusStep()
    Component.onCompleted: page.focusStep()

    // Escape goes back as the back arrow does, where there is one.
    Keys.onEscapePressed: (event) => {
        if (backButton.visible) backButton.clicked()
        else event.accepted = false
    }
}
