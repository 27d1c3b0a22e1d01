pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// Settings: protocol, location, language, routing mode and ad blocking, the privacy terms, diagnostics,
// the version, the about dialog and sign-out. Each change is stored at once.
Item {
    id: screen

    readonly property SettingsViewModel model: SettingsViewModel {
        id: vm

        engine: TavrinApp.engine
        router: TavrinApp.router
        snackBar: TavrinApp.snackBar
        language: TavrinApp.language
    }
    readonly property var modeRows: [
        ["mode_standard", "mode_standard_hint"],
        ["mode_blocked_vpn", "mode_blocked_vpn_hint"],
        ["mode_ru_direct", "mode_ru_direct_hint"],
        ["mode_kill_switch", "mode_kill_switch_hint"]
    ]
    readonly property var modeNames: ["standard", "blocked_vpn", "ru_direct", "kill_switch"]

    objectName: "settings_screen"

    function languageLabelKey(): string {
        for (const option of vm.languages) {
            if (option.code === TavrinApp.language.language)
                return option.labelKey;
        }
        return "language_ru";
    }

    component Section: ColumnLayout {
        id: section

        property string titleKey
        default property alias rows: card.data

        Layout.fillWidth: true
        spacing: 8

        Text {
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: Texts.t(section.titleKey).toUpperCase()
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.mutedText
            font.pixelSize: 12
            font.weight: Font.Bold
            font.letterSpacing: 1
            horizontalAlignment: Text.AlignLeft
        }
        PremiumCard {
            Layout.fillWidth: true
            padding: 4

            ColumnLayout {
                id: card

                width: parent.width
                spacing: 0
            }
        }
    }

    component Row: ItemDelegate {
        id: row

        property string title
        property string subtitle
        property bool danger: false
        property bool chevron: true
        property Item trailing: null

        Layout.fillWidth: true
        implicitHeight: Math.max(56, implicitContentHeight + 16)
        contentItem: RowLayout {
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Text {
                    Layout.fillWidth: true
                    text: row.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: row.danger ? Theme.error : Theme.lightText
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    Layout.fillWidth: true
                    visible: row.subtitle.length > 0
                    text: row.subtitle
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.mutedText
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignLeft
                }
            }
            // Points to the trailing side: right, or left in a right-to-left language.
            Icon {
                objectName: row.objectName + "_chevron"
                visible: row.chevron
                name: "chevron_right"
                size: 22
                color: row.danger ? Theme.error : Theme.accent
                mirror: TavrinApp.language.isRtl
            }
        }
    }

    DimmedBackground {
        anchors.fill: parent
    }

    Flickable {
        id: page

        objectName: "settings_list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column

            x: (page.width - width) / 2
            y: 20
            width: Math.min(620, page.width - 40)
            spacing: 4

            Text {
                Layout.fillWidth: true
                text: Texts.t("nav_settings")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.lightText
                font.pixelSize: Theme.titleSize
                font.weight: Theme.titleWeight
                horizontalAlignment: Text.AlignLeft
            }

            Section {
                titleKey: "settings_section_connection"

                Row {
                    id: protocolRow

                    objectName: "settings_protocol"
                    title: Texts.t("settings_protocol")
                    subtitle: vm.protocolLabels[vm.protocolIndex]
                    chevron: false

                    ComboBox {
                        objectName: "settings_protocol_picker"
                        parent: protocolRow.contentItem
                        Layout.preferredWidth: 190
                        model: vm.protocolLabels
                        currentIndex: vm.protocolIndex
                        onActivated: index => {
                            vm.saveProtocol(vm.protocolOptions[index].value);
                            currentIndex = Qt.binding(() => vm.protocolIndex);
                        }
                    }
                }
            }

            Section {
                titleKey: "settings_section_general"

                Row {
                    objectName: "settings_location"
                    title: Texts.t("settings_location")
                    subtitle: Texts.t(vm.locationNameKey)
                    onClicked: locationDialog.open()
                }
                Row {
                    objectName: "settings_language"
                    title: "Language"
                    subtitle: Texts.t(screen.languageLabelKey())
                    onClicked: languageDialog.open()
                }
            }

            Section {
                titleKey: "settings_section_network"

                Repeater {
                    model: 4

                    delegate: PremiumSwitchTile {
                        required property int index

                        objectName: "settings_mode_" + screen.modeNames[index]
                        Layout.fillWidth: true
                        title: Texts.t(screen.modeRows[index][0])
                        subtitle: Texts.t(screen.modeRows[index][1])
                        value: vm.routingMode === index
                        onToggled: on => vm.setModeSwitch(index, on)
                    }
                }
                PremiumSwitchTile {
                    objectName: "settings_adblock"
                    Layout.fillWidth: true
                    title: Texts.t("settings_adblock")
                    subtitle: Texts.t("adblock_hint")
                    value: vm.adBlock
                    onToggled: on => vm.setAdBlock(on)
                }
            }

            Section {
                titleKey: "settings_section_extra"

                Row {
                    objectName: "settings_privacy"
                    title: Texts.t("settings_privacy")
                    onClicked: TavrinApp.router.push("/privacy")
                }
                Row {
                    objectName: "settings_diagnostics"
                    title: Texts.t("settings_diagnostics")
                    onClicked: TavrinApp.router.push("diagnostics")
                }
                Row {
                    objectName: "settings_version"
                    title: Texts.t("settings_version")
                    subtitle: vm.version
                    chevron: false
                    enabled: false
                }
                Row {
                    objectName: "settings_about"
                    title: Texts.t("settings_about")
                    onClicked: aboutDialog.open()
                }
                Row {
                    objectName: "settings_logout"
                    title: Texts.t("logout")
                    danger: true
                    onClicked: vm.logout()
                }
            }
        }
    }

    component ChoiceDialog: Dialog {
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, Overlay.overlay.width - 40)
        height: Math.min(implicitHeight, Overlay.overlay.height - 40)
        modal: true
        standardButtons: Dialog.NoButton
    }

    ChoiceDialog {
        id: locationDialog

        objectName: "settings_location_dialog"
        title: Texts.t("settings_location")

        ListView {
            anchors.fill: parent
            implicitHeight: contentHeight
            clip: true
            model: vm.locations
            delegate: ItemDelegate {
                id: locationRow

                required property var modelData

                objectName: "settings_location_" + modelData.code
                width: ListView.view.width
                contentItem: RowLayout {
                    spacing: 12

                    CountryFlag {
                        emoji: locationRow.modelData.flag
                        size: 24
                    }
                    Text {
                        Layout.fillWidth: true
                        text: Texts.t(locationRow.modelData.nameKey)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.lightText
                        font.pixelSize: 15
                        horizontalAlignment: Text.AlignLeft
                    }
                    Image {
                        visible: vm.locationCode === locationRow.modelData.code
                        source: "../icons/check.svg"
                        sourceSize.width: 18
                        sourceSize.height: 18
                    }
                }
                onClicked: {
                    locationDialog.close();
                    vm.selectLocation(modelData.code);
                }
            }
        }
    }

    ChoiceDialog {
        id: languageDialog

        objectName: "settings_language_dialog"
        title: "Language"

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            Repeater {
                model: vm.languages

                delegate: ItemDelegate {
                    id: languageRow

                    required property var modelData

                    objectName: "settings_language_" + modelData.code
                    Layout.fillWidth: true
                    contentItem: RowLayout {
                        Text {
                            Layout.fillWidth: true
                            text: Texts.t(languageRow.modelData.labelKey)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.lightText
                            font.pixelSize: 15
                            horizontalAlignment: Text.AlignLeft
                        }
                        Image {
                            visible: TavrinApp.language.language === languageRow.modelData.code
                            source: "../icons/check.svg"
                            sourceSize.width: 18
                            sourceSize.height: 18
                        }
                    }
                    onClicked: {
                        TavrinApp.language.setLanguage(modelData.code);
                        languageDialog.close();
                    }
                }
            }
        }
    }

    ChoiceDialog {
        id: aboutDialog

        objectName: "settings_about_dialog"
        title: "Kelvor"
        standardButtons: Dialog.Ok

        contentItem: ColumnLayout {
            spacing: 10

            Text {
                Layout.fillWidth: true
                text: Texts.t("app_tagline")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.lightText
                font.pixelSize: 14
                horizontalAlignment: Text.AlignLeft
            }
            Text {
                objectName: "about_version"
                Layout.fillWidth: true
                text: Texts.t("settings_version") + ": " + String.fromCharCode(0x2066) + vm.version + String.fromCharCode(0x2069)
                textFormat: Text.PlainText
                color: Theme.mutedText
                font.pixelSize: 13
                horizontalAlignment: Text.AlignLeft
            }
            Text {
                objectName: "about_site"
                Layout.fillWidth: true
                text: Texts.t("site") + ": " + vm.siteText
                textFormat: Text.PlainText
                color: Theme.accent
                font.pixelSize: 13
                font.underline: true
                horizontalAlignment: Text.AlignLeft

                TapHandler {
                    onTapped: vm.openSite()
                }
            }
            Text {
                objectName: "about_channel"
                Layout.fillWidth: true
                text: Texts.t("news_channel") + ": " + vm.channelText
                textFormat: Text.PlainText
                color: Theme.accent
                font.pixelSize: 13
                font.underline: true
                horizontalAlignment: Text.AlignLeft

                TapHandler {
                    onTapped: vm.openChannel()
                }
            }
        }
    }
}
