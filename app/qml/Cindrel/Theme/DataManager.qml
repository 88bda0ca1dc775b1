pragma Singleton
import QtQuick 2.15

// The signed-in user and the last billing overview. Service data never passes
// through here; it comes from the bridge. Never write these records to the
// console: they carry the user's tokens.
QtObject {
    property var currentUser: null
    property var arrearsOverviewData: ({})
    readonly property bool isLoggedIn: currentUser !== null && currentUser !== undefined

    signal userLoggedOut()

    function logoutUser() {
        currentUser = null
        userLoggedOut()
    }
}
