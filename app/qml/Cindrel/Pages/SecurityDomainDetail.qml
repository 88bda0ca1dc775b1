import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// Stand-in for the security-domain detail page: the members the window uses
// and the domain's name as a heading, no cards yet.
Item {
    id: root

    property string domainName: ""
    property string domainPubKey: ""
    property string currentDomainCode: ""
    property bool domainDetailLoading: false
    property var currentUser: null

    signal instantiateRequested()
    signal contactSupportRequested()
    signal archiveRequested()
    signal restoreRequested()
    signal errorOccurred(string message, string title)

    function showGuide() {}

    function reloadAllData() {
        if (currentDomainCode !== "")
            CdrcBridge.loadDomainSummary(currentDomainCode)
    }

    onCurrentDomainCodeChanged: reloadAllData()

    Connections {
        target: CdrcBridge
        function onDomainSummaryLoaded(domainCode, summary) {
            if (domainCode === root.currentDomainCode && summary && summary.name)
                root.domainName = summary.name
        }
    }

    Text {
        x: 24
        y: 24
        text: root.domainName
        font.pixelSize: Theme.Typography.h1
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
        color: Theme.Colors.textHeading
    }
}
