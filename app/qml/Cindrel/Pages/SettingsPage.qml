import QtQuick 2.15

// Stand-in for the settings page.
Item {
    property string statusText: ""
}
