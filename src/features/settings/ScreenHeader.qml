import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The title bar of a screen over the home: back arrow, title, and actions at the end.
ToolBar {
    id: bar
    property string title
    property string backName: "screenBack"
    property string titleName: ""
    property bool showBack: true
    default property alias actions: actionRow.data
    signal back()

    Material.background: Theme.window
    Material.elevation: 0
    implicitHeight: 56

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 0
        IconButton {
            objectName: bar.backName
            visible: bar.showBack
            symbol: "arrow_back"
            onClicked: bar.back()
        }
        Label {
            objectName: bar.titleName
            Layout.fillWidth: true
            Layout.leftMargin: bar.showBack ? 4 : 16
            textFormat: Text.PlainText
            text: bar.title
            font.pixelSize: 18
            font.weight: Font.Medium
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Row { id: actionRow }
    }
}
