import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// The snack bar over the whole window, on the overlay above every sheet and dialog, so a message
// raised while one is open is seen. It takes no input: taps reach what lies below, also a popup.
Item {
    id: layer

    readonly property AppSnackBar bar: TavrinApp.snackBar
    // The on-screen keyboard's area, when there is one.
    readonly property var inputMethod: Qt.inputMethod

    parent: Overlay.overlay
    anchors.fill: parent
    // Above the popups and their scrims, which stack on the overlay at their own z (0 by default).
    z: 1000
    enabled: false

    // Black at 0x66, 4 down, blur 16.
    SoftShadow {
        anchors.fill: box
        anchors.margins: -extent
        visible: box.visible
        offsetY: 4
        blurRadius: 16
        cornerRadius: box.radius
        color: "#66000000"
    }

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
