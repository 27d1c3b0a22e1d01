pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Tavrin.Ui

// The second tab: one row per server with its flag, location, latency or unreachable mark and the
// radio mark of the current choice; a tap makes that server the engine's manual choice.
Item {
    id: screen

    readonly property ServersViewModel model: ServersViewModel {
        id: servers

        objectName: "servers_view_model"
        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
    }

    objectName: "servers_screen"

    DimmedBackground {
        anchors.fill: parent
        pictureOpacity: 0.62
        topShade: 0.7
    }

    // A Flickable over a column of rows that stay across measurements; it stops at its ends.
    Flickable {
        objectName: "servers_list"
        anchors.fill: parent
        contentHeight: list.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: list

            y: 24
            x: (parent.width - width) / 2
            width: Math.min(screen.width - 32, 560)
            spacing: 12

            Item {
                width: list.width
                height: 64

                Text {
                    objectName: "servers_title"
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - 80)
                    text: Texts.t("nav_servers")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.lightText
                    font.pixelSize: Theme.titleSize
                    font.weight: Theme.titleWeight
                }

                Image {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    source: "../icons/search.svg"
                    sourceSize.width: 24
                    sourceSize.height: 24
                }
            }

            Repeater {
                model: servers.rowModel

                ItemDelegate {
                    id: row

                    required property string serverIp
                    required property string label
                    required property string flag
                    required property bool selected
                    required property bool connected
                    required property bool unreachable
                    required property string pingText
                    required property int index
                    readonly property bool marked: selected || connected

                    objectName: "server_row_" + index
                    width: list.width
                    height: implicitContentHeight + 32
                    leftPadding: 22
                    rightPadding: 22
                    topPadding: 0
                    bottomPadding: 0
                    onClicked: servers.selectServer(serverIp)

                    background: PremiumCard {
                        padding: 0
                        borderColor: Theme.tint(Theme.accent, row.marked ? 0.7 : 0.28)
                        elevated: row.marked

                        // The ink splash of a press, clipped to the card's rounded shape.
                        Ripple {
                            objectName: "server_row_ripple_" + row.index
                            anchors.fill: parent
                            clip: true
                            clipRadius: 8
                            pressed: row.pressed
                            anchor: row
                            active: row.down || row.visualFocus || row.hovered
                            color: Theme.tint(Theme.accent, 0.22)
                        }
                    }

                    contentItem: RowLayout {
                        spacing: 12

                        Column {
                            Layout.fillWidth: true
                            spacing: 6

                            Text {
                                objectName: "server_row_label_" + row.index
                                width: parent.width
                                text: row.label
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignLeft
                                elide: Text.ElideRight
                                color: row.unreachable ? Theme.mutedText : (row.marked ? Theme.accent : Theme.lightText)
                                font.pixelSize: 16
                                font.weight: 700
                            }

                            // A layout, not a Row: in a mirrored row the text's width would follow its
                            // own position.
                            RowLayout {
                                width: parent.width
                                spacing: 8

                                CountryFlag {
                                    objectName: "server_row_flag_" + row.index
                                    emoji: row.flag
                                    size: 18
                                    color: Theme.lightText
                                }

                                Text {
                                    objectName: "server_row_ping_" + row.index
                                    Layout.fillWidth: true
                                    text: row.pingText
                                    textFormat: Text.PlainText
                                    horizontalAlignment: Text.AlignLeft
                                    elide: Text.ElideRight
                                    color: row.connected ? Theme.accent : Theme.mutedText
                                    font.pixelSize: 13
                                }
                            }
                        }

                        Rectangle {
                            objectName: "server_row_radio_" + row.index
                            Layout.leftMargin: 12
                            implicitWidth: 22
                            implicitHeight: 22
                            radius: 11
                            color: "transparent"
                            border.width: 2
                            border.color: row.marked ? Theme.accent : "#6B6F78"

                            Rectangle {
                                anchors.centerIn: parent
                                visible: row.marked
                                width: 10
                                height: 10
                                radius: 5
                                color: Theme.accent
                            }
                        }
                    }
                }
            }
        }
    }
}
