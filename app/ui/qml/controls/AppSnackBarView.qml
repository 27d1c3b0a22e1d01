import QtQuick
import Tavrin.Ui

// The snack bar over the whole window. It takes no input: taps reach what lies below.
Item {
    id: layer

    readonly property AppSnackBar bar: TavrinApp.snackBar
    // The on-screen keyboard's area, when there is one.
    readonly property var inputMethod: Qt.inputMethod

    enabled: false

    Rectangle {
        id: box

        objectName: "snack_bar"
        visible: layer.bar.shown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        anchors.bottomMargin: 16 + (layer.inputMethod.keyboardRectangle ? layer.inputMethod.keyboardRectangle.height : 0)
        height: message.implicitHeight + 28
        radius: 10
        color: layer.bar.background

        Text {
            id: message

            objectName: "snack_bar_text"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 14
            anchors.bottomMargin: 14
            text: layer.bar.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: layer.bar.textColor
            font.pixelSize: 14
            font.weight: 500
            lineHeight: 1.4
        }
    }
}
