import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavrin.Ui

// The question before quitting with a tunnel up: stay, or disconnect and quit, with a box for not
// being asked again. A tap beside it does not close it; Escape or any other close answers "stay".
AppDialog {
    id: dialog

    readonly property QuitPrompt prompt: TavrinApp.quitPrompt

    objectName: "quit_prompt_dialog"
    focus: true
    closePolicy: Popup.CloseOnEscape

    onClosed: {
        if (prompt.open)
            prompt.dismissed();
    }
    Component.onCompleted: prompt.attachView(dialog)

    Connections {
        function onOpenChanged() {
            if (dialog.prompt.open)
                dialog.open();
            else
                dialog.close();
        }

        target: dialog.prompt
    }

    header: Label {
        padding: 24
        bottomPadding: 0
        text: Texts.t("quit_vpn_title")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.lightText
        font.pixelSize: 16
        font.weight: 800
    }

    contentItem: ColumnLayout {
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: Texts.t("quit_vpn_body")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.mutedText
            font.pixelSize: 13
        }

        ItemDelegate {
            objectName: "quit_prompt_remember"
            Layout.fillWidth: true
            leftPadding: 0
            rightPadding: 0
            topPadding: 0
            bottomPadding: 0
            onClicked: dialog.prompt.toggleRemember()

            contentItem: RowLayout {
                spacing: 4

                CheckBox {
                    objectName: "quit_prompt_remember_box"
                    checked: dialog.prompt.remember
                    Material.accent: Theme.accent
                    onToggled: dialog.prompt.remember = checked
                }

                Label {
                    objectName: "quit_prompt_remember_label"
                    Layout.fillWidth: true
                    text: Texts.t("quit_vpn_dont_ask")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.mutedText
                    font.pixelSize: 13
                }
            }
        }
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        Material.background: "transparent"

        Button {
            objectName: "quit_prompt_stay"
            flat: true
            text: Texts.t("quit_vpn_stay")
            Material.foreground: Theme.lightText
            onClicked: dialog.prompt.answer(false)
        }

        Button {
            objectName: "quit_prompt_confirm"
            flat: true
            text: Texts.t("quit_vpn_confirm")
            font.weight: 900
            Material.foreground: Theme.accent
            onClicked: dialog.prompt.answer(true)
        }
    }
}
