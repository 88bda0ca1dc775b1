import QtQuick 2.15

// Stand-in for the about page: the members the window uses.
Item {
    property string userAgreementUrl: ""
    property string historyVersionUrl: ""

    signal checkUpdateRequested()
}
