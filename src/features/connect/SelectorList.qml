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
        id: rows
        model: list.model
        delegate: list.delegate
    }

    // The entry that carries the mark, else the first; null when there is none.
    function markedRow(): Item {
        for (let i = 0; i < rows.count; ++i) {
            const row = rows.itemAt(i) as SelectorEntry
            if (row && row.marked) return row
        }
        return rows.count > 0 ? rows.itemAt(0) : null
    }
}
