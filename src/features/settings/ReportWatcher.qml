import QtQuick
import Varrowmede

// Says when something the diagnostic report shows has changed: the report follows these
// properties, not every notification of the controller, so a route download's progress does not
// rebuild it.
QtObject {
    id: watcher
    required property AppController controller
    signal reportChanged()

    property Connections _follow: Connections {
        target: watcher.controller
        function onStatusChanged() { watcher.reportChanged() }
        function onLiUrlChanged() { watcher.reportChanged() }
        function onUsernameChanged() { watcher.reportChanged() }
        function onSelectedNodeChanged() { watcher.reportChanged() }
        function onLastErrorChanged() { watcher.reportChanged() }
        function onMessagesChanged() { watcher.reportChanged() }
        function onSplitRoutesChanged() { watcher.reportChanged() }
    }
}
