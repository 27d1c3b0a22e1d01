import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavrin.Ui

// Links this account to the provider's chat bot: open the bot with a one-time token, then claim the
// link (or come back to the application, which claims it silently). A tap outside or Escape closes it.
BottomSheet {
    id: sheet

    required property TelegramLinkSheetModel sheetModel

    objectName: "telegram_link_sheet"
    wanted: sheetModel.shown
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: sheetModel.dismiss()

    RowLayout {
        width: parent.width
        spacing: 10

        Icon {
            name: "link"
            color: Theme.accent
            size: 26
        }
        Text {
            Layout.fillWidth: true
            text: Texts.t("telegram_link_title")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.lightText
            font.pixelSize: 20
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignLeft
        }
    }

    Text {
        width: parent.width
        text: Texts.t("telegram_link_explain")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.mutedText
        font.pixelSize: 14
        horizontalAlignment: Text.AlignLeft
    }

    Button {
        objectName: "telegram_link_open_bot"
        width: parent.width
        highlighted: true
        enabled: !sheet.sheetModel.opening
        text: Texts.t("telegram_link_open_bot")
        icon.source: "qrc:/qt/qml/Tavrin/Ui/icons/open_in_new.svg"
        font.weight: Font.Bold
        onClicked: sheet.sheetModel.openBot()
    }
    Button {
        objectName: "telegram_link_claim"
        width: parent.width
        flat: true
        enabled: !sheet.sheetModel.claiming
        text: sheet.sheetModel.claiming ? "" : Texts.t("telegram_link_claim")
        Material.foreground: Theme.accent
        onClicked: sheet.sheetModel.claim()

        background: Rectangle {
            implicitHeight: 44
            radius: 10
            color: "transparent"
            border.color: Theme.accent
        }

        BusyIndicator {
            objectName: "telegram_link_claiming"
            anchors.centerIn: parent
            width: 26
            height: 26
            visible: sheet.sheetModel.claiming
            running: visible
        }
    }
}
