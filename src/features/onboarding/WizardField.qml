import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled text field with a leading symbol and, for passwords, an eye button.
ColumnLayout {
    id: root
    property string label
    property string placeholder
    property string iconName
    property string value
    property bool secret: false
    property bool showEye: false
    property alias input: field
    property int inputMethodHints: Qt.ImhNone
    signal edited(string text)
    signal accepted()
    signal eyeClicked()

    Layout.fillWidth: true
    spacing: 6

    Label {
        text: root.label
        color: Theme.hint
        font.pixelSize: 13
    }
    TextField {
        id: field
        objectName: root.objectName + "Input"
        Layout.fillWidth: true
        text: root.value
        placeholderText: root.placeholder
        echoMode: root.secret ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        inputMethodHints: root.inputMethodHints
        leftPadding: 44
        rightPadding: root.showEye ? 44 : 12
        selectByMouse: true
        onTextEdited: root.edited(text)
        onAccepted: root.accepted()
        KeyNavigation.tab: root.KeyNavigation.tab
        Icon {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            symbol: root.iconName
            size: 20
            color: Theme.hint
        }
        ToolButton {
            objectName: root.objectName + "Eye"
            visible: root.showEye
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            icon.source: "qrc:/qml/features/common/icons/" + (root.secret ? "visibility_off" : "visibility") + ".svg"
            icon.color: Theme.hint
            focusPolicy: Qt.NoFocus
            onClicked: root.eyeClicked()
        }
    }
}
