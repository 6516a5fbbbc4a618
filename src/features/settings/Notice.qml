import QtQuick
import QtQuick.Controls

// A short notice at the bottom of the screen that goes away by itself.
Rectangle {
    id: notice
    property int duration: 2500
    readonly property alias text: label.text

    function show(message) {
        label.text = message
        notice.visible = true
        hideTimer.restart()
    }

    visible: false
    z: 100
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 24
    width: Math.min(parent.width - 32, label.implicitWidth + 40)
    height: Math.max(44, label.implicitHeight + 20)
    radius: 8
    color: "#2B3E5C"
    border.color: Theme.outlineVariant

    Label {
        id: label
        anchors.fill: parent
        textFormat: Text.PlainText
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        color: Theme.text
    }
    Timer {
        id: hideTimer
        interval: notice.duration
        onTriggered: notice.visible = false
    }
}
