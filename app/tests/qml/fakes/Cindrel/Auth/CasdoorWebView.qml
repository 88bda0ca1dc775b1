import QtQuick 2.15

// A scripted sign-in page for the window tests: counts the window's calls;
// the tests emit its signals.
Rectangle {
    property bool webContentSuppressed: false
    property int startLoginCalls: 0
    property int clearStateCalls: 0

    signal authCodeReceived(string code, string state)
    signal loadError(string errorMsg)
    signal authErrorReceived(string error, string description)

    function startLogin() { ++startLoginCalls }
    function clearState() { ++clearStateCalls }

    color: "#f5f8fb"
}
