import QtQuick

// One of the module's icons (icons/NAME.svg) in a colour.
Image {
    id: icon

    property string name
    property color color: "white"
    property real size: 24

    // The image's own size, the requested one, is its implicit size (read-only on an Image).
    sourceSize.width: Math.ceil(size)
    sourceSize.height: Math.ceil(size)
    source: name ? "image://icon/" + name + "/" + color : ""
}
