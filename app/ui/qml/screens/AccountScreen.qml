pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavrin.Ui

// The account: who is signed in, how many devices the account has, and its actions: the devices, the
// chat-bot link (guests only), the recovery phrase, support, the news channel and sign-out.
Item {
    id: screen

    readonly property bool asking: vm.reissueAsked

    objectName: "account_screen"
    onAskingChanged: asking ? reissueDialog.open() : reissueDialog.close()

    readonly property AccountViewModel model: AccountViewModel {
        id: vm

        objectName: "account_view_model"
        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
        recoverySheet: sheets.recovery
        linkSheet: sheets.link
    }

    AccountSheets {
        id: sheets
    }

    component ActionRow: ItemDelegate {
        id: row

        property string iconName
        property string label
        property bool danger: false

        Layout.fillWidth: true
        implicitHeight: 54
        contentItem: RowLayout {
            spacing: 14

            Icon {
                name: row.iconName
                color: row.danger ? Theme.error : Theme.accent
                size: 22
            }
            Text {
                Layout.fillWidth: true
                text: row.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.lightText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignLeft
            }
            Icon {
                name: "chevron"
                color: row.danger ? Theme.error : Theme.mutedText
                size: 18
                mirror: TavrinApp.language.isRtl
            }
        }
    }

    DimmedBackground {
        anchors.fill: parent
    }

    Flickable {
        id: page

        objectName: "account_list"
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
            width: Math.min(560, page.width - 40)
            spacing: 12

            Text {
                objectName: "account_title"
                Layout.fillWidth: true
                text: Texts.t("nav_account")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.lightText
                font.pixelSize: Theme.titleSize
                font.weight: Theme.titleWeight
                horizontalAlignment: Text.AlignLeft
            }

            PremiumCard {
                objectName: "account_profile_card"
                Layout.fillWidth: true

                RowLayout {
                    width: parent.width
                    spacing: 14

                    Rectangle {
                        implicitWidth: 52
                        implicitHeight: 52
                        radius: 26
                        color: Theme.tint(Theme.accent, 0.14)
                        border.color: Theme.accent

                        Icon {
                            anchors.centerIn: parent
                            name: "person"
                            color: Theme.accent
                            size: 28
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2

                        Text {
                            objectName: "account_guest"
                            Layout.fillWidth: true
                            visible: vm.guest
                            text: Texts.t("guest")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.lightText
                            font.pixelSize: 19
                            font.weight: Font.Bold
                            horizontalAlignment: Text.AlignLeft
                        }
                        Text {
                            objectName: "account_id_label"
                            Layout.fillWidth: true
                            visible: !vm.guest
                            text: "Telegram ID"
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.mutedText
                            font.pixelSize: 13
                            horizontalAlignment: Text.AlignLeft
                        }
                        Text {
                            objectName: "account_id"
                            Layout.fillWidth: true
                            visible: !vm.guest
                            // The id reads left to right also in Persian.
                            text: String.fromCharCode(0x2066) + vm.maskedId + String.fromCharCode(0x2069)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.lightText
                            font.pixelSize: 19
                            font.weight: Font.Bold
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
            }

            PremiumCard {
                objectName: "account_devices_card"
                Layout.fillWidth: true

                ColumnLayout {
                    width: parent.width
                    spacing: 6

                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "desktop"
                        color: Theme.accent
                        size: 28
                    }
                    Text {
                        Layout.fillWidth: true
                        text: Texts.t("account_devices_connected")
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        color: Theme.mutedText
                        font.pixelSize: 13
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Text {
                        objectName: "account_devices_count"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 40
                        text: vm.devicesText
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 12
                        color: Theme.accent
                        font.pixelSize: 32
                        font.weight: 900
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }

            PremiumCard {
                objectName: "account_actions_card"
                Layout.fillWidth: true
                padding: 4

                ColumnLayout {
                    width: parent.width
                    spacing: 0

                    ActionRow {
                        objectName: "account_my_devices"
                        iconName: "desktop"
                        label: Texts.t("my_devices")
                        onClicked: TavrinApp.router.push("/devices")
                    }
                    CardDivider {
                        visible: vm.guest
                    }
                    ActionRow {
                        objectName: "account_telegram_link"
                        visible: vm.guest
                        iconName: "link"
                        label: Texts.t("telegram_link_title")
                        onClicked: vm.openTelegramLink()
                    }
                    CardDivider {
                    }
                    ActionRow {
                        objectName: "account_recovery_code"
                        iconName: "key"
                        label: Texts.t("recovery_code_title")
                        onClicked: vm.openRecoveryCode()
                    }
                    CardDivider {
                    }
                    ActionRow {
                        objectName: "account_support"
                        iconName: "help"
                        label: Texts.t("support")
                        onClicked: TavrinApp.router.push("/support")
                    }
                    CardDivider {
                    }
                    ActionRow {
                        objectName: "account_news_channel"
                        iconName: "megaphone"
                        label: Texts.t("news_channel")
                        onClicked: vm.openNewsChannel()
                    }
                    CardDivider {
                    }
                    ActionRow {
                        objectName: "account_logout"
                        iconName: "logout"
                        label: Texts.t("logout")
                        danger: true
                        onClicked: vm.logout()
                    }
                }
            }
        }
    }

    AppDialog {
        id: reissueDialog

        objectName: "recovery_reissue_dialog"
        width: Math.min(440, Overlay.overlay.width - 40)
        title: Texts.t("recovery_code_reissue")
        standardButtons: Dialog.NoButton
        // Closed without an answer (Escape, a tap outside): nothing is issued.
        onClosed: vm.answerReissue(false)

        contentItem: Text {
            objectName: "recovery_reissue_text"
            text: Texts.t("recovery_code_reissue_warning")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.lightText
            font.pixelSize: 14
            horizontalAlignment: Text.AlignLeft
        }

        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            Material.background: "transparent"

            Button {
                objectName: "recovery_reissue_later"
                text: Texts.t("recovery_code_later")
                flat: true
                Material.foreground: Theme.lightText
                onClicked: vm.answerReissue(false)
            }
            Button {
                objectName: "recovery_reissue_confirm"
                text: Texts.t("recovery_code_reissue")
                flat: true
                Material.foreground: Theme.accent
                font.weight: 900
                onClicked: vm.answerReissue(true)
            }
        }
    }
}
