import QtQuick

// The home screen's background picture over the whole area, at opacity 0.62; it takes no input.
Image {
    objectName: "home_background"
    source: "../images/TavrinDataMatrixBackground.png"
    fillMode: Image.PreserveAspectCrop
    opacity: 0.62
    enabled: false
}
