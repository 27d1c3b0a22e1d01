import QtQuick
import Tavrin.Ui

// The background picture under a dark vertical gradient, behind a whole page; it takes no input.
Rectangle {
    color: Theme.scaffold

    Image {
        anchors.fill: parent
        source: "../images/TavrinDataMatrixBackground.png"
        fillMode: Image.PreserveAspectCrop
        opacity: 0.42
    }
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop {
                position: 0
                color: Qt.rgba(0.043, 0.047, 0.055, 0.55)
            }
            GradientStop {
                position: 1
                color: Qt.rgba(0.043, 0.047, 0.055, 0.95)
            }
        }
    }
}
