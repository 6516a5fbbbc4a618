import QtQuick
import QtQuick.Controls
import Varrowmede

// The pushed messages' cards. A card's link reaches the page through its list (ListView.view): a
// delegate sees no id outside itself.
// New messages come in at the top; the list does not move under the reader for them: what it
// shows stays where it is, and a pill above says how many came in and scrolls up to them.
ListView {
    id: view
    readonly property VpnApp vpnApp: VpnApp
    signal openRequested(string url, bool carryCredentials)

    // Rows that came in above what is shown since the user last looked at the top.
    property int newAbove: 0

    // The row at the top of the view and how far below the view's top it lay, before an insert;
    // then, until the view has taken the new rows in, the row to put back there.
    property int _anchorRow: -1
    property real _anchorOffset: 0
    property int _keptRow: -1

    function _topRow(): int {
        for (let y = view.contentY; y < view.contentY + view.height; y += 4) {
            const row = view.indexAt(0, y)
            if (row >= 0) return row
        }
        return -1
    }

    // The view lets rows inserted above its first one push everything down: the row that was on
    // top goes back to where it was.
    function _keepPlace() {
        const row = view._keptRow
        view._keptRow = -1
        if (row < 0) return
        view.forceLayout()
        let shown = view.itemAtIndex(row)
        if (!shown) {
            view.positionViewAtIndex(row, ListView.Beginning)
            shown = view.itemAtIndex(row)
        }
        if (shown) {
            const lowest = view.originY + Math.max(0, view.contentHeight - view.height)
            view.contentY = Math.min(Math.max(shown.y - view._anchorOffset, view.originY), lowest)
        }
        // A list too short to scroll shows them anyway.
        if (view.atYBeginning) view.newAbove = 0
    }

    function showNewest() {
        view.positionViewAtBeginning()
        view.newAbove = 0
    }

    onAtYBeginningChanged: if (view.atYBeginning && view._keptRow < 0) view.newAbove = 0
    onCountChanged: if (view.count === 0) view.newAbove = 0

    Connections {
        target: view.model
        function onRowsAboutToBeInserted(parent, first: int, last: int) {
            if (view._keptRow >= 0) return
            view._anchorRow = view._topRow()
            const shown = view._anchorRow >= 0 ? view.itemAtIndex(view._anchorRow) : null
            view._anchorOffset = shown ? shown.y - view.contentY : 0
        }
        // Called before the view itself hears of the rows: it takes them in afterwards.
        function onRowsInserted(parent, first: int, last: int) {
            const added = last - first + 1
            if (view._keptRow >= 0) {
                if (first > view._keptRow) return
                view._keptRow += added
                view.newAbove += added
                return
            }
            const anchor = view._anchorRow
            view._anchorRow = -1
            if (anchor < 0 || first > anchor) return
            view._keptRow = anchor + added
            view.newAbove += added
            Qt.callLater(view._keepPlace)
        }
    }

    // On the view, not on its scrolling content: it stays at the top edge.
    Button {
        id: pill
        objectName: "messagesNewAbove"
        parent: view
        visible: view.newAbove > 0
        z: 10
        y: 4
        anchors.horizontalCenter: parent.horizontalCenter
        highlighted: true
        text: view.vpnApp.t("messages_new_above").arg(view.newAbove)
        onClicked: view.showNewest()
        Keys.onReturnPressed: pill.clicked()
        Keys.onEnterPressed: pill.clicked()
        FocusRing {}
    }
}
