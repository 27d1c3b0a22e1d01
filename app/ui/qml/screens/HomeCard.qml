pragma ComponentBehavior: Bound

import QtQuick
import Tavrin.Ui

// One card of the home screen: a painted flag or a globe on the leading side and a column of one-line
// texts; empty lines are left out.
Rectangle {
    id: card

    // The flag emoji of the card's server, painted as a flag of flagWidth in a square of leadSize.
    property string flag
    property real flagWidth: 40
    property bool globe: false
    property real leadSize: 44
    property var lines: []
    // The line drawn in the accent colour; -1 none.
    property int accentLine: -1

    implicitHeight: Math.max(column.implicitHeight, lead.height) + 24
    radius: 16
    color: Theme.tint(Theme.surface, 0.92)
    border.color: Theme.tint(Theme.accent, 0.28)

    // The leading side: the painted flag, or the globe in a rounded square tinted with the accent.
    Rectangle {
        id: lead

        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: card.leadSize
        height: card.leadSize
        radius: 10
        color: card.globe ? Theme.tint(Theme.accent, 0.14) : "transparent"

        CountryFlag {
            id: leadFlag

            objectName: card.objectName + "_flag"
            anchors.centerIn: parent
            visible: !card.globe
            emoji: card.flag
            size: card.flagWidth / leadFlag.widthPerSize
            color: Theme.lightText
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

        anchors.left: lead.right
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
