import QtQuick 2.15
import QtQuick.Controls 2.15

// Stand-in for the support chat panel: not modal, takes no focus.
Popup {
    width: 376
    height: 600
    modal: false
    focus: false
    closePolicy: Popup.CloseOnEscape
}
