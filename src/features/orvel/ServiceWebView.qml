import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../common"

// The service's page inside the Connect page.
Card {
    id: view
    property string loadUrl
    property string displayUrl
    implicitHeight: 200
    ColumnLayout {
        anchors.fill: parent
        Icon { symbol: "web"; color: Theme.hint; Layout.alignment: Qt.AlignHCenter; size: 40 }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: view.displayUrl
            color: Theme.hint
            elide: Text.ElideRight
        }
    }
}
