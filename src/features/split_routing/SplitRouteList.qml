import QtQuick

// The custom rules' cards. A card's delete button reaches the page through its list
// (ListView.view): a delegate sees no id outside itself.
ListView {
    signal removeRequested(string target)
}
