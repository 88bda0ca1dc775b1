import QtQuick 2.15
import Cindrel.Components 1.0

// Stand-in for the instantiation help dialog.
BaseDialog {
    dialogWidth: 640
}
