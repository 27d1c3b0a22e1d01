import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavrin.Ui

// A modal sheet along the window's bottom edge, of limited width, over a dimmed window; it follows
// `wanted` (open while true) and scrolls its content when the window is too low for it.
Popup {
    id: sheet

    property bool wanted: false
    default property alias content: column.data
    // The on-screen keyboard's area, when there is one: the sheet stays above it.
    readonly property var inputMethod: Qt.inputMethod
    readonly property real keyboardHeight: inputMethod.keyboardRectangle ? inputMethod.keyboardRectangle.height : 0

    parent: Overlay.overlay
    modal: true
    onAboutToShow: z = Theme.nextOverlayZ()
    width: Math.min(560, parent ? parent.width : 560)
    height: Math.min(column.implicitHeight + topPadding + bottomPadding, (parent ? parent.height : 600) - 24 - keyboardHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - keyboardHeight : 0
    padding: 22
    Material.background: Theme.surface
    Material.accent: Theme.accent
    topPadding: 26
    onWantedChanged: wanted ? open() : close()

    Overlay.modal: Rectangle {
        // The scrim stands where its popup stands, not at the stacking it had when first made.
        z: sheet.z // qmllint disable unqualified
        color: Theme.scrim
    }

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: 120
        }
    }

    background: Rectangle {
        color: Theme.surface
        radius: 20
        border.color: Theme.border

        // Square corners at the bottom edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 20
            color: Theme.surface
        }
    }

    contentData: Flickable {
        id: scroller

        // The sheet is found by its name while it is shown.
        objectName: sheet.objectName
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        LayoutMirroring.enabled: TavrinApp.language.isRtl
        LayoutMirroring.childrenInherit: true

        Column {
            id: column

            width: scroller.width
            spacing: 12
        }
    }
}
