pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavrin.Ui

// The account's devices with their last-seen dates; any device but this one can be unlinked, one at a
// time, with one tap.
Rectangle {
    id: screen

    objectName: "devices_screen"
    color: Theme.scaffold
    LayoutMirroring.enabled: TavrinApp.language.isRtl
    LayoutMirroring.childrenInherit: true

    readonly property DevicesViewModel model: DevicesViewModel {
        id: vm

        objectName: "devices_view_model"
        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
    }

    Component.onCompleted: vm.start()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ToolButton {
                objectName: "devices_back"
                icon.source: "qrc:/qt/qml/Tavrin/Ui/icons/arrow_up.svg"
                icon.color: Theme.lightText
                rotation: TavrinApp.language.isRtl ? 90 : -90
                onClicked: TavrinApp.router.pop()
            }
            Text {
                objectName: "devices_title"
                Layout.fillWidth: true
                text: Texts.t("my_devices")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
                color: Theme.lightText
                font.pixelSize: Theme.titleSize
                font.weight: Theme.titleWeight
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "devices_loading"
                anchors.centerIn: parent
                visible: vm.phase === "loading"
                running: visible
            }

            Text {
                objectName: "devices_message"
                anchors.centerIn: parent
                width: parent.width - 32
                visible: vm.phase === "failed" || vm.phase === "empty"
                text: Texts.t(vm.phase === "failed" ? "devices_load_error" : "devices_empty")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.mutedText
                font.pixelSize: 15
            }

            ListView {
                id: list

                objectName: "devices_list"
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(620, parent.width)
                visible: vm.phase === "list"
                model: vm.rows
                spacing: 10
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                }

                delegate: PremiumCard {
                    id: row

                    required property var modelData
                    required property int index

                    objectName: "device_row_" + index
                    width: list.width
                    padding: 14

                    RowLayout {
                        width: parent.width
                        spacing: 12

                        // Every row as tall as one with its unlink button.
                        Item {
                            implicitHeight: 48
                        }
                        Icon {
                            name: "devices"
                            color: Theme.accent
                            size: 26
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3

                            Text {
                                objectName: "device_title_" + row.index
                                Layout.fillWidth: true
                                text: row.modelData.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.lightText
                                font.pixelSize: 15
                                font.weight: Font.Bold
                                horizontalAlignment: Text.AlignLeft
                            }
                            Text {
                                objectName: "device_detail_" + row.index
                                Layout.fillWidth: true
                                visible: row.modelData.detail.length > 0
                                text: row.modelData.detail
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.mutedText
                                font.pixelSize: 12
                                horizontalAlignment: Text.AlignLeft
                            }
                        }
                        BusyIndicator {
                            objectName: "device_revoking_" + row.index
                            visible: !row.modelData.current && row.modelData.revoking
                            running: visible
                            implicitWidth: 28
                            implicitHeight: 28
                        }
                        Button {
                            objectName: "device_revoke_" + row.index
                            visible: !row.modelData.current && !row.modelData.revoking
                            enabled: !vm.revokeRunning
                            flat: true
                            text: Texts.t("device_revoke")
                            Material.foreground: Theme.error
                            onClicked: vm.revoke(row.modelData.deviceId)
                        }
                    }
                }
            }
        }
    }
}
