pragma ComponentBehavior: Bound

import QtQuick
import Tavrin.Ui

// A card: the surface colour with corners of radius 8, an outline of width 1 (the named border colour
// unless given), contents clipped to the rounded shape, and a shadow when elevated.
Item {
    id: card

    default property alias content: holder.data
    property color borderColor: Theme.border
    property bool elevated: false
    property real padding: 16
    property real leftPadding: padding
    property real rightPadding: padding
    property real topPadding: padding
    property real bottomPadding: padding

    implicitWidth: holder.childrenRect.width + leftPadding + rightPadding
    implicitHeight: holder.childrenRect.height + topPadding + bottomPadding

    // Elevation: a soft black shadow below the card, blurred for real.
    SoftShadow {
        anchors.fill: parent
        anchors.margins: -extent
        visible: card.elevated
        offsetY: 3
        blurRadius: 14
        cornerRadius: 8
        color: Qt.rgba(0, 0, 0, 0.32)
    }

    Rectangle {
        id: face

        anchors.fill: parent
        radius: 8
        color: Theme.surface
    }

    Item {
        id: clipped

        anchors.fill: parent
        // Contents stay inside the card (its padding keeps them off the rounded corners).
        clip: true

        Item {
            id: holder

            anchors.fill: parent
            anchors.leftMargin: card.leftPadding
            anchors.rightMargin: card.rightPadding
            anchors.topMargin: card.topPadding
            anchors.bottomMargin: card.bottomPadding
        }
    }

    Rectangle {
        objectName: "premium_card_outline"
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: 1
        border.color: card.borderColor
    }
}
