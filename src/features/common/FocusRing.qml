import QtQuick
import QtQuick.Templates as T

// The mark of the control the keyboard is on: Material's own cue hardly shows on the dark theme.
// Placed inside a control, it traces the control's background (the whole control when that is
// no rectangle) and shows only for keyboard focus (visualFocus), so a click changes nothing.
// When it shows, the view around the control scrolls it into sight.
Rectangle {
    id: ring
    readonly property T.Control control: ring.parent as T.Control
    readonly property Rectangle face: ring.control ? ring.control.background as Rectangle : null
    x: ring.face ? ring.face.x : 0
    y: ring.face ? ring.face.y : 0
    width: ring.face ? ring.face.width : (ring.control ? ring.control.width : 0)
    height: ring.face ? ring.face.height : (ring.control ? ring.control.height : 0)
    radius: ring.face ? ring.face.radius : 8
    z: 10
    visible: !!ring.control && ring.control.visualFocus
    color: "transparent"
    border.width: 2
    border.color: Theme.primary

    onVisibleChanged: if (ring.visible) ring.bringIntoView()

    // Scrolls the nearest view around the control so the whole control shows.
    function bringIntoView() {
        for (let item = ring.control.parent; item; item = item.parent) {
            const view = item as Flickable
            if (!view) continue
            const top = ring.control.mapToItem(view.contentItem, 0, 0).y - 8
            const bottom = top + ring.control.height + 16
            const least = view.originY - view.topMargin
            const most = Math.max(least, view.originY + view.contentHeight + view.bottomMargin - view.height)
            let y = view.contentY
            if (top < y) y = top
            else if (bottom > y + view.height) y = bottom - view.height
            view.contentY = Math.min(Math.max(y, least), most)
            return
        }
    }
}
