import QtQuick
import QtQuick.Controls

Label {
    color: Theme.hint
    font.pixelSize: 13
    font.weight: Font.Medium
    topPadding: 8
}
