import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// The round button that opens the support chat, with a dot while a reply is unread.
AbstractButton {
    id: button

    readonly property SupportButtonModel model: TavrinApp.mountSupportButton(button)

    objectName: "support_button"
    implicitWidth: 40
    implicitHeight: 40
    Accessible.role: Accessible.Button
    Accessible.name: Texts.t("support_chat_title")
    onClicked: TavrinApp.router.push("/support")

    background: Rectangle {
        radius: width / 2
        color: Theme.tint(Theme.surface, 0.8)
        border.width: 1
        border.color: Theme.border
    }

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: "support_agent"
            size: 22
            color: Theme.accent
        }
    }

    Rectangle {
        objectName: "support_unread_dot"
        visible: button.model.hasUnread
        width: 10
        height: 10
        radius: 5
        x: parent.width - width - 3
        y: 3
        color: Theme.accent
        border.width: 1.5
        border.color: Theme.scaffold
    }
}
