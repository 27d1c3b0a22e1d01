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
            font.letterSpacing: Texts.letterSpacing(1)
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

        property string iconName
        property string title
        property string subtitle
        property bool danger: false
        property bool chevron: true
        property Item trailing: null

        Layout.fillWidth: true
        implicitHeight: Math.max(56, implicitContentHeight + 16)
        contentItem: RowLayout {
            spacing: 14

            // On the leading side: left, or right in a right-to-left language.
            Icon {
                objectName: row.objectName + "_icon"
                name: row.iconName
                // As in the switch rows, so every title starts at one line.
                size: 24
                color: row.danger ? Theme.error : Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Text {
                    Layout.fillWidth: true
                    text: row.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.lightText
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

    component Divider: CardDivider {
        objectName: "settings_divider"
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
        ScrollBar.vertical: ScrollBar {
        }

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
                    iconName: "route"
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
                    iconName: "globe"
                    title: Texts.t("settings_location")
                    subtitle: Texts.t(vm.locationNameKey)
                    onClicked: locationDialog.open()
                }
                Divider {
                }
                Row {
                    objectName: "settings_language"
                    iconName: "language"
                    title: "Language"
                    subtitle: Texts.t(screen.languageLabelKey())
                    onClicked: languageDialog.open()
                }
            }

            Section {
                titleKey: "settings_section_network"

                // Each mode's switch with the divider below it (ad blocking follows).
                Repeater {
                    model: vm.modeOptions

                    delegate: ColumnLayout {
                        id: modeRow

                        required property var modelData

                        Layout.fillWidth: true
                        spacing: 0

                        PremiumSwitchTile {
                            objectName: "settings_mode_" + modeRow.modelData.name
                            Layout.fillWidth: true
                            iconName: modeRow.modelData.icon
                            title: modeRow.modelData.title
                            subtitle: modeRow.modelData.hint
                            value: modeRow.modelData.selected
                            onToggled: on => vm.setModeSwitch(modeRow.modelData.mode, on)
                        }
                        Divider {
                        }
                    }
                }
                PremiumSwitchTile {
                    objectName: "settings_adblock"
                    Layout.fillWidth: true
                    iconName: "block"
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
                    iconName: "document"
                    title: Texts.t("settings_privacy")
                    onClicked: TavrinApp.router.push("/privacy")
                }
                Divider {
                }
                Row {
                    objectName: "settings_diagnostics"
                    iconName: "tool"
                    title: Texts.t("settings_diagnostics")
                    onClicked: TavrinApp.router.push("diagnostics")
                }
                Divider {
                }
                Row {
                    objectName: "settings_version"
                    iconName: "info"
                    title: Texts.t("settings_version")
                    subtitle: vm.version
                    chevron: false
                    enabled: false
                }
                Divider {
                }
                Row {
                    objectName: "settings_about"
                    iconName: "info"
                    title: Texts.t("settings_about")
                    onClicked: aboutDialog.open()
                }
                Divider {
                }
                Row {
                    objectName: "settings_logout"
                    iconName: "logout"
                    title: Texts.t("logout")
                    danger: true
                    onClicked: vm.logout()
                }
            }
        }
    }

    // The dialogs sit on the window's overlay, outside the page: each part mirrors for itself.
    component ChoiceDialog: AppDialog {
        width: Math.min(420, Overlay.overlay.width - 40)
        height: Math.min(implicitHeight, Overlay.overlay.height - 40)
        standardButtons: Dialog.NoButton
        footer: DialogButtonBox {
            LayoutMirroring.enabled: TavrinApp.language.isRtl
            LayoutMirroring.childrenInherit: true
            visible: count > 0
        }
    }

    ChoiceDialog {
        id: locationDialog

        objectName: "settings_location_dialog"
        title: Texts.t("settings_location")

        ListView {
            LayoutMirroring.enabled: TavrinApp.language.isRtl
            LayoutMirroring.childrenInherit: true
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
                    Icon {
                        visible: vm.locationCode === locationRow.modelData.code
                        name: "check"
                        size: 18
                        color: Theme.accent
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
            LayoutMirroring.enabled: TavrinApp.language.isRtl
            LayoutMirroring.childrenInherit: true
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
                        Icon {
                            visible: TavrinApp.language.language === languageRow.modelData.code
                            name: "check"
                            size: 18
                            color: Theme.accent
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
            LayoutMirroring.enabled: TavrinApp.language.isRtl
            LayoutMirroring.childrenInherit: true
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
