import QtQuick

// One of the module's icons (icons/NAME.svg) in a colour.
Image {
    id: icon

    property string name
    property color color: "white"
    property real size: 24

    // Image's implicit size is read-only: it follows the image, drawn at the requested size.
    width: size
    height: size
    sourceSize.width: Math.ceil(size)
    sourceSize.height: Math.ceil(size)
    source: name ? "image://icon/" + name + "/" + color : ""
}
