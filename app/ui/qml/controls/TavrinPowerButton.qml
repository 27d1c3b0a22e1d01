import QtQuick
import Tavrin.Ui

// The large round connect button. A completed tap calls tapped() once; a press dragged off the button
// springs back without it. The pulse runs only while connecting; at rest nothing is animated.
Item {
    id: button

    property int buttonState: PowerButtonState.Disconnected
    // 0 at rest, 1 fully pressed (animated); the scale follows an ease-out curve of it.
    property real pressProgress: 0
    readonly property real pressScale: 1 - (1 - painter.pressedScale) * pressProgress
    readonly property bool connecting: buttonState === PowerButtonState.Connecting
    // The full press and release times, in ms.
    readonly property int pressInTime: 70
    readonly property int pressOutTime: 180

    signal tapped

    objectName: "power_button"
    implicitWidth: parent ? parent.width / 2 : 200
    implicitHeight: implicitWidth

    function release() {
        pressIn.stop();
        pressOut.duration = pressOutTime * pressProgress;
        pressOut.start();
    }

    onConnectingChanged: {
        if (!connecting) {
            pulse.stop();
            painter.pulse = 0;
        }
    }

    PowerButtonPainter {
        id: painter

        objectName: "power_button_painter"
        anchors.fill: parent
        buttonState: button.buttonState
        pressDepth: 1 - button.pressScale
        transform: [
            Scale {
                origin.x: painter.width / 2
                origin.y: painter.height / 2
                xScale: button.pressScale
                yScale: button.pressScale
            },
            Translate {
                y: painter.dropFor(button.pressScale)
            }
        ]
    }

    SequentialAnimation {
        id: pulse

        running: button.connecting
        loops: Animation.Infinite

        NumberAnimation {
            target: painter
            property: "pulse"
            from: 0
            to: 1
            duration: 1200
            easing.type: Easing.InOutCubic
        }
        NumberAnimation {
            target: painter
            property: "pulse"
            from: 1
            to: 0
            duration: 1200
            easing.type: Easing.InOutCubic
        }
    }

    NumberAnimation {
        id: pressIn

        target: button
        property: "pressProgress"
        to: 1
        duration: button.pressInTime
        easing.type: Easing.OutCubic
    }

    NumberAnimation {
        id: pressOut

        target: button
        property: "pressProgress"
        to: 0
        duration: button.pressOutTime
        easing.type: Easing.InCubic
    }

    MouseArea {
        id: area

        objectName: "power_button_area"
        anchors.fill: parent
        // Each run takes the part of its full time that is left from where the other stopped.
        onPressed: {
            pressOut.stop();
            pressIn.duration = button.pressInTime * (1 - button.pressProgress);
            pressIn.start();
        }
        onReleased: button.release()
        onCanceled: button.release()
        onClicked: button.tapped()
    }
}
