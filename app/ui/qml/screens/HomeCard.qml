pragma ComponentBehavior: Bound

import QtQuick
import Tavrin.Ui

// One card of the home screen: a flag badge or a globe on the leading side and a column of one-line
// texts; empty lines are left out.
Rectangle {
    id: card

    property string flagLabel
    property bool globe: false
    property var lines: []
    // The line drawn in the accent colour; -1 none.
    property int accentLine: -1

    implicitHeight: column.implicitHeight + 24
    radius: 16
    color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, 0.92)
    border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.28)

    Rectangle {
        id: badge

        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 10
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)

        Text {
            anchors.centerIn: parent
            visible: !card.globe
            text: card.flagLabel
            textFormat: Text.PlainText
            color: Theme.lightText
            font.pixelSize: 15
            font.weight: 700
        }

        Image {
            anchors.centerIn: parent
            visible: card.globe
            width: 24
            height: 24
            source: "../icons/globe.svg"
            sourceSize.width: 24
            sourceSize.height: 24
        }
    }

    Column {
        id: column

        anchors.left: badge.right
        anchors.leftMargin: 14
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Repeater {
            model: card.lines

            Text {
                required property string modelData
                required property int index

                objectName: card.objectName + "_line_" + index
                visible: modelData.length > 0
                width: column.width
                text: modelData
                textFormat: Text.PlainText
                // From the leading side in either direction, also for an address or a ping line.
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                color: index === card.accentLine ? Theme.accent : (index === 0 ? Theme.mutedText : Theme.lightText)
                font.pixelSize: index === 1 ? 17 : 13
                font.weight: index === 1 ? 700 : 500
            }
        }
    }
}
