import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// The snack bar over the whole window, on the overlay among the sheets and dialogs: each message is
// placed above what is shown when it is raised (so one raised while a sheet is open is seen), and a
// sheet or dialog opened after it stands above it. It takes no input: taps reach what lies below.
Item {
    id: layer

    readonly property AppSnackBar bar: TavrinApp.snackBar
    // The on-screen keyboard's area, when there is one.
    readonly property var inputMethod: Qt.inputMethod

    parent: Overlay.overlay
    anchors.fill: parent
    enabled: false

    // A change while shown is a new message.
    Connections {
        target: layer.bar
        function onChanged() {
            if (layer.bar.shown)
                layer.z = Theme.nextOverlayZ();
        }
    }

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
