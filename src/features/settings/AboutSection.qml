import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varrowmede

// A collapsible explanation. It keeps no state: the screen holds `expanded` and flips it on toggle.
ColumnLayout {
    id: section
    readonly property VpnApp vpnApp: VpnApp
    property string title
    property string description
    property bool expanded: false
    signal toggle()
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Icon { symbol: "info"; size: 18; color: Theme.primary }
        Label {
            Layout.fillWidth: true
            text: section.title
            color: Theme.primary
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
        Button {
            id: toggleButton
            objectName: section.objectName + "Toggle"
            flat: true
            padding: 4
            leftPadding: 8
            rightPadding: 8
            topInset: 2
            bottomInset: 2
            implicitHeight: 34
            font.pixelSize: 13
            text: section.expanded ? section.vpnApp.t("about_collapse") : section.vpnApp.t("about_expand")
            onClicked: section.toggle()
            Keys.onReturnPressed: toggleButton.clicked()
            Keys.onEnterPressed: toggleButton.clicked()
            FocusRing {}
        }
    }
    Rectangle {
        objectName: section.objectName + "Box"
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 24
        radius: 8
        color: Qt.rgba(Theme.surfaceHigh.r, Theme.surfaceHigh.g, Theme.surfaceHigh.b, 0.3)
        opacity: section.expanded ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        Label {
            id: body
            objectName: section.objectName + "Text"
            anchors.fill: parent
            anchors.margins: 12
            textFormat: Text.PlainText
            text: section.description
            color: Theme.hint
            font.pixelSize: 13
            lineHeight: 1.3
            wrapMode: Text.WordWrap
        }
    }
}
