import QtQuick
import QtQuick.Controls.impl

// A symbol from the bundled Material Symbols set, tinted.
IconImage {
    id: icon
    property string symbol: ""
    property int size: 24
    source: symbol ? "qrc:/qml/features/common/icons/" + symbol + ".svg" : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    color: Theme.text
}
