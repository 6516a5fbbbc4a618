import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// Three first-run steps; Next advances, Skip (or the last step's button) ends the tutorial.
Item {
    id: root
    readonly property VpnApp vpnApp: VpnApp
    property int step: 0
    signal next()
    signal skip()

    readonly property var icons: ["add", "link", "route"]
    readonly property var texts: [root.vpnApp.t("tutorial_step1"), root.vpnApp.t("tutorial_step2"), root.vpnApp.t("tutorial_step3")]

    // Centred above the buttons; scrolls when the window is too short for it.
    Flickable {
        id: scroller
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: buttons.top
        contentHeight: Math.max(height, content.implicitHeight + 32)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            x: (scroller.width - width) / 2
            y: (scroller.contentHeight - implicitHeight) / 2
            width: Math.min(scroller.width - 48, 440)
            spacing: 20

            Icon {
                objectName: "tutorialIcon"
                Layout.alignment: Qt.AlignHCenter
                symbol: root.icons[root.step]
                size: 80
                color: Theme.primary
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: root.vpnApp.t("tutorial_welcome")
                font.pixelSize: 24
                font.bold: true
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "tutorialText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: root.texts[root.step]
                color: Theme.hint
                font.pixelSize: 15
                lineHeight: 1.3
                wrapMode: Text.WordWrap
            }
            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                StepDot { current: root.step === 0 }
                StepDot { current: root.step === 1 }
                StepDot { current: root.step === 2 }
            }
        }
    }

    RowLayout {
        id: buttons
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        Button {
            id: skipButton
            objectName: "tutorialSkip"
            text: root.vpnApp.t("tutorial_skip")
            flat: true
            onClicked: root.skip()
            Keys.onReturnPressed: skipButton.clicked()
            Keys.onEnterPressed: skipButton.clicked()
            FocusRing {}
        }
        Item { Layout.fillWidth: true }
        Button {
            id: nextButton
            objectName: "tutorialNext"
            text: root.step < 2 ? root.vpnApp.t("tutorial_next") : root.vpnApp.t("tutorial_done")
            highlighted: true
            onClicked: root.next()
            Keys.onReturnPressed: nextButton.clicked()
            Keys.onEnterPressed: nextButton.clicked()
            FocusRing {}
        }
    }
}
