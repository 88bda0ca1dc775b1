import QtQuick 2.15

BaseButton {
    buttonStyle: "secondary"
}
