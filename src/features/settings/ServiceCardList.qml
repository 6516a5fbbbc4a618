import QtQuick

// The saved services' cards. A card's actions reach the page through its list (ListView.view):
// a delegate sees no id outside itself.
ListView {
    // The tunnel is up: the current service's card cannot be deleted.
    property bool connected: false
    signal switchRequested(string serviceId)
    signal modifyRequested(string serviceId, string username)
    signal removeRequested(string serviceId)
}
