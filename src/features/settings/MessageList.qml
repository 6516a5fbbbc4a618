import QtQuick

// The pushed messages' cards. A card's link reaches the page through its list (ListView.view): a
// delegate sees no id outside itself.
ListView {
    signal openRequested(string url, bool carryCredentials)
}
