import QtQuick
import Varrowmede

// One step's mark in the tutorial: long for the step shown. A file of its own, not an inline
// component: Qt 6.4 finds the compiled unit of a file that uses its own inline component out of
// date at every start, and compiles the file again.
Rectangle {
    property bool current: false
    height: 8
    radius: 4
    width: current ? 24 : 8
    color: current ? Theme.primary : Theme.outlineVariant
    Behavior on width { NumberAnimation { duration: 150 } }
}
