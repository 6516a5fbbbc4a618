import QtQuick
import QtQuick.Controls

// A tool-bar button showing one bundled symbol, with a tooltip. Enter presses it, as Space does.
ToolButton {
    id: button
    property string symbol
    property string tip
    property color tint: Theme.text
    icon.source: symbol ? "qrc:/qml/features/common/icons/" + symbol + ".svg" : ""
    icon.color: enabled ? tint : Theme.disabled
    icon.width: 22
    icon.height: 22
    ToolTip.text: tip
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    FocusRing { radius: height / 2 }
}
