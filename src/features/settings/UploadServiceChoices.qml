import QtQuick
import QtQuick.Layouts

// The saved services to send the report to, one under the other. A card reports a choice through
// its list (its parent): a delegate sees no id outside itself.
ColumnLayout {
    id: choices
    property var model
    property Component delegate
    property string selectedServiceId
    signal picked(string serviceId)
    spacing: 0
    Repeater {
        model: choices.model
        delegate: choices.delegate
    }
}
