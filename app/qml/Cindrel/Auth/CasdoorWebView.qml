import QtQuick 2.15
Rectangle {
    property bool webContentSuppressed: false
    signal authCodeReceived(string code, string state)
    signal loadError(string errorMsg)
    function startLogin() {}
    function clearState() {}
}
