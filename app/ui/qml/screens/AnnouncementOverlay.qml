import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// The provider's announcement over the pages: a dimmed layer that takes every tap, with a card of
// limited width that scrolls when too tall.
Rectangle {
    id: overlay

    required property MainNavigationViewModel model

    objectName: "announcement_overlay"
    visible: model.announcementShown
    color: "#B3000000"

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }

    // The card's glow: the accent at 0.18, blur 30, spread -8, 18 down.
    SoftShadow {
        objectName: "announcement_glow"
        anchors.fill: cardView
        anchors.margins: -extent
        color: Theme.tint(Theme.accent, 0.18)
        blurRadius: 30
        spread: -8
        offsetY: 18
        cornerRadius: 18
    }

    Flickable {
        id: cardView

        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 460)
        height: Math.min(parent.height - 48, card.height)
        contentHeight: card.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Rectangle {
            id: card

            width: parent.width
            height: content.implicitHeight + 40
            radius: 18
            color: Theme.surface
            border.color: Theme.tint(Theme.accent, 0.5)

            Column {
                id: content

                x: 20
                y: 20
                width: card.width - 40
                spacing: 14

                Item {
                    width: parent.width
                    height: Math.max(title.implicitHeight, close.height)

                    Text {
                        id: title

                        objectName: "announcement_title"
                        anchors.left: parent.left
                        anchors.right: close.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: overlay.model.announcementTitle
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        wrapMode: Text.Wrap
                        color: Theme.accent
                        font.pixelSize: 18
                        font.weight: 800
                    }

                    ToolButton {
                        id: close

                        objectName: "announcement_close"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        icon.source: "../icons/close.svg"
                        icon.color: Theme.lightText
                        onClicked: overlay.model.dismissAnnouncement()
                    }
                }

                Text {
                    objectName: "announcement_body"
                    visible: text.length > 0
                    width: parent.width
                    text: overlay.model.announcementBody
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    color: Theme.lightText
                    font.pixelSize: 14
                }

                Button {
                    objectName: "announcement_open"
                    visible: overlay.model.announcementHasLink
                    width: parent.width
                    text: Texts.t("announcement_open")
                    highlighted: true
                    onClicked: overlay.model.openAnnouncementLink()
                }
            }
        }
    }
}
