import QtQuick
import QtQuick.Layouts

// A selector's entries, one under the other. Each entry (a SelectorEntry) reports a choice through
// `picked`: entries are made by the list, out of reach of the selector's own ids.
ColumnLayout {
    id: list
    property var model
    property Component delegate
    signal picked(int index)
    spacing: 0
    Repeater {
        model: list.model
        delegate: list.delegate
    }
}
