pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// First run: the interface language and the user's own location, chosen before anything else.
Rectangle {
    id: screen

    readonly property LocationLanguageViewModel model: LocationLanguageViewModel {
        id: vm

        onDone: screen.locationDone()
    }

    signal locationDone

    objectName: "location_language_screen"
    color: Theme.scaffold

    component SectionLabel: Text {
        property string key

        Layout.fillWidth: true
        Layout.topMargin: 14
        text: Texts.t(key).toUpperCase()
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.mutedText
        font.pixelSize: 12
        font.weight: Font.Bold
        font.letterSpacing: Texts.letterSpacing(1)
        horizontalAlignment: Text.AlignLeft
    }

    component LocationTile: Rectangle {
        id: tile

        required property var location
        property string hint
        property bool selected

        signal picked

        objectName: "location_tile_" + location.code
        Layout.fillWidth: true
        implicitHeight: Math.max(48, tileRow.implicitHeight + 20)
        radius: 12
        color: selected ? Theme.tint(Theme.accent, 0.14) : Theme.surface
        border.color: selected ? Theme.accent : Theme.border
        border.width: 1

        RowLayout {
            id: tileRow

            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 12

            CountryFlag {
                emoji: tile.location.flag
                size: 20
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Text {
                    Layout.fillWidth: true
                    text: Texts.t(tile.location.nameKey)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.lightText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    Layout.fillWidth: true
                    visible: tile.hint.length > 0
                    text: tile.hint
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.mutedText
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignLeft
                }
            }
            Rectangle {
                objectName: tile.objectName + "_mark"
                implicitWidth: 20
                implicitHeight: 20
                radius: 10
                color: tile.selected ? Theme.accent : "transparent"
                border.color: tile.selected ? Theme.accent : Theme.mutedText
                border.width: 2

                Image {
                    anchors.centerIn: parent
                    visible: tile.selected
                    width: 14
                    height: 14
                    source: "../icons/check.svg"
                    sourceSize.width: 14
                    sourceSize.height: 14
                }
            }
        }

        TapHandler {
            onTapped: tile.picked()
        }
    }

    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 20
        anchors.bottomMargin: 20
        width: Math.min(480, parent.width - 40)
        spacing: 12

        Flickable {
            id: list

            objectName: "location_list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
            }

            ColumnLayout {
                id: content

                width: list.width
                spacing: 8

                Text {
                    objectName: "location_setup_title"
                    Layout.fillWidth: true
                    text: Texts.t("location_setup_title")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.lightText
                    font.pixelSize: Theme.titleSize
                    font.weight: Theme.titleWeight
                }
                Text {
                    Layout.fillWidth: true
                    text: Texts.t("location_setup_subtitle")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.mutedText
                    font.pixelSize: 14
                }

                SectionLabel {
                    key: "location_language_label"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    Repeater {
                        model: vm.languages

                        delegate: Rectangle {
                            id: chip

                            required property var modelData
                            readonly property bool selected: TavrinApp.language.language === modelData.code

                            objectName: "language_chip_" + modelData.code
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: 64
                            radius: 12
                            color: selected ? Theme.tint(Theme.accent, 0.14) : Theme.surface
                            border.color: selected ? Theme.accent : Theme.border
                            border.width: 1

                            Column {
                                anchors.centerIn: parent
                                width: parent.width - 12
                                spacing: 6

                                CountryFlag {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    emoji: chip.modelData.flag
                                    size: 20
                                }
                                Text {
                                    width: parent.width
                                    text: Texts.t(chip.modelData.labelKey)
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    horizontalAlignment: Text.AlignHCenter
                                    color: chip.selected ? Theme.accent : Theme.lightText
                                    font.pixelSize: 13
                                }
                            }

                            TapHandler {
                                onTapped: TavrinApp.language.setLanguage(chip.modelData.code)
                            }
                        }
                    }
                }

                SectionLabel {
                    key: "location_section_russia"
                }
                LocationTile {
                    location: vm.domestic
                    hint: Texts.t("location_russia_hint")
                    selected: vm.selectedCode === location.code
                    onPicked: vm.select(location.code)
                }

                SectionLabel {
                    key: "location_section_abroad"
                }
                Text {
                    Layout.fillWidth: true
                    text: Texts.t("location_abroad_hint")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.mutedText
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignLeft
                }
                Repeater {
                    model: vm.abroad

                    delegate: LocationTile {
                        required property var modelData

                        location: modelData
                        selected: vm.selectedCode === modelData.code
                        onPicked: vm.select(modelData.code)
                    }
                }
            }
        }

        Button {
            id: continueButton

            objectName: "location_continue"
            Layout.fillWidth: true
            implicitHeight: 52
            enabled: vm.canContinue
            opacity: enabled || vm.saving ? 1 : 0.45
            text: vm.saving ? "" : Texts.t("location_continue")
            highlighted: true
            onClicked: vm.confirm()

            BusyIndicator {
                objectName: "location_saving"
                anchors.centerIn: parent
                width: 26
                height: 26
                running: vm.saving
                visible: vm.saving
            }
        }
    }
}
