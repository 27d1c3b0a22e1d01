import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavrin.Ui

// The support chat: the conversation with its poll, the composer, closing the conversation and the
// link to support in Telegram.
Rectangle {
    id: screen

    readonly property SupportChatViewModel vm: SupportChatViewModel {
        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
    }

    objectName: "support_chat_screen"
    color: Theme.scaffold
    LayoutMirroring.enabled: TavrinApp.language.isRtl
    LayoutMirroring.childrenInherit: true

    Component.onCompleted: vm.start()

    // A speech bubble: radius 12, except the bottom corner on the sender's side (radius 3).
    component Bubble: Canvas {
        id: bubble

        property bool sharpRight
        property color fill
        property color stroke: "transparent"

        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onSharpRightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = width, h = height, r = 12, s = 3, inset = 0.5;
            const br = sharpRight ? s : r;
            const bl = sharpRight ? r : s;
            ctx.beginPath();
            ctx.moveTo(inset + r, inset);
            ctx.lineTo(w - inset - r, inset);
            ctx.arcTo(w - inset, inset, w - inset, inset + r, r);
            ctx.lineTo(w - inset, h - inset - br);
            ctx.arcTo(w - inset, h - inset, w - inset - br, h - inset, br);
            ctx.lineTo(inset + bl, h - inset);
            ctx.arcTo(inset, h - inset, inset, h - inset - bl, bl);
            ctx.lineTo(inset, inset + r);
            ctx.arcTo(inset, inset, inset + r, inset, r);
            ctx.closePath();
            ctx.fillStyle = fill;
            ctx.fill();
            ctx.lineWidth = 1;
            ctx.strokeStyle = stroke;
            ctx.stroke();
        }
    }

    // A line with an icon: the reply-time notice and the closed banner.
    component Notice: Rectangle {
        id: notice

        property string iconName
        property alias text: noticeText.text

        Layout.fillWidth: true
        implicitHeight: noticeRow.implicitHeight + 16
        radius: 10
        color: Theme.surface
        border.color: Theme.border

        RowLayout {
            id: noticeRow

            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8

            Icon {
                name: notice.iconName
                size: 16
                color: Theme.accent
            }
            Text {
                id: noticeText

                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                color: Theme.mutedText
                font.pixelSize: 13
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ToolButton {
                objectName: "support_back"
                icon.source: "qrc:/qt/qml/Tavrin/Ui/icons/arrow_up.svg"
                icon.color: Theme.lightText
                rotation: TavrinApp.language.isRtl ? 90 : -90
                onClicked: TavrinApp.router.pop()
            }
            Text {
                objectName: "support_title"
                Layout.fillWidth: true
                text: Texts.t("support_chat_title")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
                color: Theme.lightText
                font.pixelSize: Theme.titleSize
                font.weight: Theme.titleWeight
            }
            Button {
                id: closeAction

                objectName: "support_close_action"
                visible: screen.vm.closeShown
                enabled: !screen.vm.closing
                flat: true
                text: Texts.t("support_close_action")
                icon.source: screen.vm.closing ? "" : "qrc:/qt/qml/Tavrin/Ui/icons/check.svg"
                icon.color: Theme.accent
                Material.foreground: Theme.accent
                onClicked: screen.vm.requestClose()

                BusyIndicator {
                    objectName: "support_close_progress"
                    visible: screen.vm.closing
                    running: visible
                    width: 20
                    height: 20
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        Notice {
            objectName: "support_wait_line"
            iconName: "schedule"
            text: Texts.t("support_wait_line")
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "support_loading"
                anchors.centerIn: parent
                visible: screen.vm.loading
                running: visible
            }

            Text {
                objectName: "support_empty_hint"
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 32)
                visible: screen.vm.emptyHintShown
                text: Texts.t("support_empty_hint")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.mutedText
                font.pixelSize: 14
            }

            ListView {
                id: list

                objectName: "support_messages"
                anchors.fill: parent
                visible: !screen.vm.loading && !screen.vm.emptyHintShown
                clip: true
                spacing: 8
                boundsBehavior: Flickable.StopAtBounds
                model: screen.vm.messages
                ScrollBar.vertical: ScrollBar {
                }

                delegate: Item {
                    id: row

                    required property int index
                    required property string body
                    required property bool fromUser
                    required property string time

                    width: ListView.view.width
                    height: bubble.height

                    Bubble {
                        id: bubble

                        objectName: "support_bubble_" + row.index
                        anchors.right: row.fromUser ? parent.right : undefined
                        anchors.left: row.fromUser ? undefined : parent.left
                        width: Math.min(row.width * 0.78, Math.max(bodyText.implicitWidth, timeText.implicitWidth) + 24)
                        height: bubbleColumn.implicitHeight + 16
                        sharpRight: row.fromUser !== TavrinApp.language.isRtl
                        fill: row.fromUser ? Theme.accent : Theme.surface
                        stroke: row.fromUser ? "transparent" : Theme.border

                        Column {
                            id: bubbleColumn

                            x: 12
                            y: 8
                            width: bubble.width - 24
                            spacing: 4

                            Text {
                                id: bodyText

                                objectName: "support_bubble_text"
                                width: parent.width
                                text: row.body
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                horizontalAlignment: Text.AlignLeft
                                color: row.fromUser ? Theme.scaffold : Theme.lightText
                                font.pixelSize: 14
                            }
                            Text {
                                id: timeText

                                width: parent.width
                                text: row.time
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignRight
                                color: row.fromUser ? Qt.rgba(0, 0, 0, 0.6) : Theme.mutedText
                                font.pixelSize: 11
                            }
                        }
                    }
                }

                NumberAnimation {
                    id: scrollAnimation

                    target: list
                    property: "contentY"
                    duration: 250
                    easing.type: Easing.OutCubic
                }

                function scrollToEnd() {
                    list.forceLayout();
                    const end = Math.max(list.originY, list.originY + list.contentHeight - list.height);
                    scrollAnimation.stop();
                    scrollAnimation.from = list.contentY;
                    scrollAnimation.to = end;
                    scrollAnimation.start();
                }

                // After the next frame, once the new rows are laid out.
                Timer {
                    id: scrollLater

                    interval: 0
                    onTriggered: list.scrollToEnd()
                }

                Connections {
                    function onScrollToEndRequested() {
                        scrollLater.restart();
                    }

                    target: screen.vm
                }
            }
        }

        Notice {
            objectName: "support_closed_banner"
            visible: screen.vm.closedBannerShown
            iconName: "check"
            text: Texts.t("support_closed_banner")
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ScrollView {
                id: inputScroll

                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(input.implicitHeight, input.topPadding + input.bottomPadding + 2 * inputMetrics.lineSpacing)
                Layout.alignment: Qt.AlignVCenter

                TextArea {
                    id: input

                    objectName: "support_input"
                    text: screen.vm.input
                    placeholderText: Texts.t("support_input_hint")
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    color: Theme.lightText
                    placeholderTextColor: Theme.mutedText
                    font.pixelSize: 14
                    focus: true
                    onTextChanged: screen.vm.input = text

                    // Enter sends; Shift+Enter starts a new line.
                    Keys.onReturnPressed: event => {
                        if (event.modifiers & Qt.ShiftModifier) {
                            event.accepted = false;
                            return;
                        }
                        screen.vm.send();
                    }
                    Keys.onEnterPressed: event => {
                        if (event.modifiers & Qt.ShiftModifier) {
                            event.accepted = false;
                            return;
                        }
                        screen.vm.send();
                    }

                    FontMetrics {
                        id: inputMetrics

                        font: input.font
                    }
                }
            }

            RoundButton {
                objectName: "support_send"
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                Layout.alignment: Qt.AlignVCenter
                enabled: !screen.vm.sending
                // A click leaves the keyboard in the field.
                focusPolicy: Qt.NoFocus
                icon.source: screen.vm.sending ? "" : "qrc:/qt/qml/Tavrin/Ui/icons/arrow_up.svg"
                icon.color: Theme.scaffold
                Material.background: Theme.accent
                onClicked: screen.vm.send()

                BusyIndicator {
                    objectName: "support_send_progress"
                    anchors.centerIn: parent
                    visible: screen.vm.sending
                    running: visible
                    width: 24
                    height: 24
                }
            }
        }

        Text {
            objectName: "support_open_telegram"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: parent.width
            text: Texts.t("support_open_telegram")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.accent
            font.pixelSize: 13
            font.underline: telegramHover.hovered

            HoverHandler {
                id: telegramHover

                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: screen.vm.openTelegram()
            }
        }
    }

    AppDialog {
        id: confirm

        objectName: "support_close_dialog"
        visible: screen.vm.closeConfirmOpen
        // A tap beside it or Escape dismisses it, which answers no.
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: {
            if (screen.vm.closeConfirmOpen)
                screen.vm.answerClose(false);
        }

        header: Label {
            padding: 24
            bottomPadding: 0
            text: Texts.t("support_close_confirm_title")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.lightText
            font.pixelSize: 16
            font.weight: 800
        }

        contentItem: Label {
            objectName: "support_close_confirm_body"
            text: Texts.t("support_close_confirm_body")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.mutedText
            font.pixelSize: 13
        }

        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            Material.background: "transparent"

            Button {
                objectName: "support_close_confirm_no"
                flat: true
                text: Texts.t("support_close_confirm_no")
                Material.foreground: Theme.lightText
                onClicked: screen.vm.answerClose(false)
            }
            Button {
                objectName: "support_close_confirm_yes"
                flat: true
                text: Texts.t("support_close_confirm_yes")
                font.weight: 900
                Material.foreground: Theme.accent
                onClicked: screen.vm.answerClose(true)
            }
        }
    }
}
