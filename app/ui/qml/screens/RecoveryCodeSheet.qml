import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavrin.Ui

// The recovery phrase, shown once: it can be copied, it leads on to the chat-bot link, and only
// "saved" closes the sheet (neither a tap outside nor Escape does).
BottomSheet {
    id: sheet

    required property RecoveryCodeSheetModel sheetModel

    objectName: "recovery_sheet"
    wanted: sheetModel.shown
    closePolicy: Popup.NoAutoClose

    RowLayout {
        width: parent.width
        spacing: 10

        Icon {
            name: "key"
            color: Theme.accent
            size: 26
        }
        Text {
            Layout.fillWidth: true
            text: Texts.t("recovery_code_title")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.lightText
            font.pixelSize: 20
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignLeft
        }
    }

    Rectangle {
        width: parent.width
        implicitHeight: phrase.implicitHeight + 28
        radius: 12
        color: Theme.scaffold
        border.color: Theme.accent

        TextEdit {
            id: phrase

            objectName: "recovery_phrase"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 14
            text: sheet.sheetModel.phrase
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            horizontalAlignment: TextEdit.AlignHCenter
            color: Theme.lightText
            selectionColor: Theme.accent
            font.pixelSize: 19
            font.weight: Font.Bold
            font.letterSpacing: 0.5
        }
    }

    Text {
        width: parent.width
        text: Texts.t("recovery_code_explain")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.mutedText
        font.pixelSize: 13
        horizontalAlignment: Text.AlignLeft
    }
    Text {
        objectName: "recovery_save_warning"
        width: parent.width
        text: Texts.t("recovery_code_save_warning")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.accent
        font.pixelSize: 12
        horizontalAlignment: Text.AlignLeft
    }

    Button {
        objectName: "recovery_copy"
        width: parent.width
        flat: true
        text: Texts.t("recovery_code_copy")
        icon.source: "qrc:/qt/qml/Tavrin/Ui/icons/copy.svg"
        icon.color: Theme.accent
        Material.foreground: Theme.accent
        onClicked: sheet.sheetModel.copy()

        background: Rectangle {
            implicitHeight: 44
            radius: 10
            color: "transparent"
            border.color: Theme.accent
        }
    }
    Button {
        objectName: "recovery_link_hint"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, parent.width)
        flat: true
        text: Texts.t("recovery_code_link_telegram_hint")
        icon.source: "qrc:/qt/qml/Tavrin/Ui/icons/link.svg"
        icon.color: Theme.mutedText
        icon.width: 18
        icon.height: 18
        font.pixelSize: 13
        font.capitalization: Font.MixedCase
        Material.foreground: Theme.mutedText
        onClicked: sheet.sheetModel.openLinkSheet()
    }
    Button {
        objectName: "recovery_saved"
        width: parent.width
        highlighted: true
        text: Texts.t("recovery_code_saved_button")
        font.weight: Font.Bold
        onClicked: sheet.sheetModel.close()
    }
}
