import QtQuick
import Tavrin.Ui

// The background picture under a dark vertical gradient, behind a whole page; it takes no input.
Rectangle {
    id: background

    // The picture's opacity, and the page colour's over it at the top (0.95 at the bottom).
    property real pictureOpacity: 0.42
    property real topShade: 0.55

    color: Theme.scaffold

    Image {
        anchors.fill: parent
        source: "../images/TavrinDataMatrixBackground.png"
        fillMode: Image.PreserveAspectCrop
        opacity: background.pictureOpacity
    }
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop {
                position: 0
                color: Theme.tint(Theme.scaffold, background.topShade)
            }
            GradientStop {
                position: 1
                color: Theme.tint(Theme.scaffold, 0.95)
            }
        }
    }
}
