import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// A row with a switch: icon, title and subtitle; a tap on the row or the switch asks for the new value
// through toggled(). The owner sets value from its model.
Item {
    id: tile

    property string iconName
    property string title
    property string subtitle
    property bool value: false

    signal toggled(bool value)

    implicitWidth: row.implicitWidth + 28
    implicitHeight: Math.max(56, row.implicitHeight + 16)

    MouseArea {
        objectName: "switch_tile_row"
        anchors.fill: parent
        onClicked: tile.toggled(!tile.value)
    }

    RowLayout {
        id: row

        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 14

        Icon {
            name: tile.iconName
            color: Theme.accent
            visible: tile.iconName.length > 0
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: Theme.lightText
                font.weight: 800
            }

            Label {
                Layout.fillWidth: true
                visible: text.length > 0
                text: tile.subtitle
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: Theme.mutedText
                font.pixelSize: 13
            }
        }

        Rectangle {
            id: track

            objectName: "switch_tile_switch"
            implicitWidth: 44
            implicitHeight: 24
            radius: 12
            color: tile.value ? Theme.tint(Theme.accent, 0.32) : Qt.rgba(1, 1, 1, 0.12)

            Rectangle {
                width: 20
                height: 20
                radius: 10
                y: 2
                // On at the trailing end: the right, or the left in a right-to-left language.
                x: tile.value !== LayoutMirroring.enabled ? track.width - width - 2 : 2
                color: tile.value ? Theme.accent : Theme.mutedText
            }

            MouseArea {
                anchors.fill: parent
                onClicked: tile.toggled(!tile.value)
            }
        }
    }
}
