import QtQuick
import QtQuick.Controls

Item {
    BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        running: true
    }
}
