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

    Rectangle {
        id: face

        anchors.fill: parent
        radius: 8
        color: Theme.surface
    }

    // Elevation: a soft black shadow below the card.
    Repeater {
        model: card.elevated ? 4 : 0

        Rectangle {
            required property int index

            z: -1
            x: -index
            y: 2 + index
            // Sized by the card: a delegate's parent is not yet set when its bindings first run.
            width: card.width + 2 * index
            height: card.height + index
            radius: 8 + index
            color: Qt.rgba(0, 0, 0, 0.32 / 4)
        }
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
