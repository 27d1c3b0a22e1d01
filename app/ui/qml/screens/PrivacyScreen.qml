import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// The privacy terms: five sections and the date of their last change.
Rectangle {
    id: screen

    readonly property var sections: [["privacy_collect_title", "privacy_collect_text"], ["privacy_no_title", "privacy_no_text"], ["privacy_use_title", "privacy_use_text"], ["privacy_storage_title", "privacy_storage_text"], ["privacy_contact_title", "privacy_contact_text"]]

    objectName: "privacy_screen"
    color: Theme.scaffold

    RowLayout {
        id: titleBar

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 56
        spacing: 4

        ToolButton {
            objectName: "privacy_back"
            Layout.leftMargin: 4
            text: LayoutMirroring.enabled ? "\u2192" : "\u2190"
            font.pixelSize: 22
            Accessible.name: "back"
            onClicked: TavrinApp.router.pop()
        }
        Text {
            objectName: "privacy_title"
            Layout.fillWidth: true
            text: Texts.t("privacy_title")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.lightText
            font.pixelSize: 20
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignLeft
        }
    }

    // The terms scroll a page per arrow key; at either end the key goes on to the page's controls.
    RemoteScrollView {
        id: body

        objectName: "privacy_body"
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(680, parent.width - 40)
        padding: 12

        ColumnLayout {
            id: column

            width: parent.width
            spacing: 6

            Repeater {
                model: screen.sections

                delegate: ColumnLayout {
                    required property var modelData

                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    spacing: 6

                    Text {
                        Layout.fillWidth: true
                        text: Texts.t(parent.modelData[0])
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        color: Theme.accent
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        horizontalAlignment: Text.AlignLeft
                    }
                    Text {
                        Layout.fillWidth: true
                        text: Texts.t(parent.modelData[1])
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        color: Theme.lightText
                        font.pixelSize: 14
                        lineHeight: 1.25
                        horizontalAlignment: Text.AlignLeft
                    }
                }
            }
            Text {
                objectName: "privacy_updated"
                Layout.fillWidth: true
                Layout.topMargin: 18
                text: Texts.t("privacy_updated")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.mutedText
                font.pixelSize: 12
                horizontalAlignment: Text.AlignLeft
            }
        }
    }
}
