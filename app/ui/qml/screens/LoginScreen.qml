import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// Sign-in: anonymous, or a one-time code / recovery phrase; the privacy consent on first use.
Item {
    id: screen

    readonly property LoginViewModel model: LoginViewModel {
        id: vm

        engine: TavrinApp.engine
        router: TavrinApp.router
        snackBar: TavrinApp.snackBar
        language: TavrinApp.language
    }
    // The route depth this screen was shown at: the consent dialog steps aside for a page on top.
    property int ownDepth: 0

    objectName: "login_screen"

    DimmedBackground {
        anchors.fill: parent
    }

    ColumnLayout {
        id: content

        anchors.centerIn: parent
        width: 520
        spacing: 14
        scale: Math.min(1, (screen.width - 24) / width, (screen.height - 24) / Math.max(1, implicitHeight))

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "KELVOR"
            textFormat: Text.PlainText
            color: Theme.accent
            font.pixelSize: 28
            font.weight: Font.ExtraBold
            font.letterSpacing: 3
        }

        Rectangle {
            objectName: "login_card"
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 40
            radius: 20
            color: Theme.tint(Theme.surface, 0.92)
            border.color: Theme.border
            border.width: 1

            ColumnLayout {
                id: card

                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 20
                spacing: 12

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 56
                    implicitHeight: 56
                    radius: 28
                    color: Theme.tint(Theme.accent, 0.16)

                    Image {
                        anchors.centerIn: parent
                        source: "../icons/person.svg"
                        sourceSize.width: 28
                        sourceSize.height: 28
                    }
                }
                Text {
                    objectName: "login_title"
                    Layout.fillWidth: true
                    text: Texts.t("login_title")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.lightText
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Text {
                    Layout.fillWidth: true
                    visible: vm.codeMode
                    text: Texts.t("login_subtitle")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.mutedText
                    font.pixelSize: 14
                }
                TextField {
                    id: codeField

                    objectName: "login_code_field"
                    Layout.fillWidth: true
                    visible: vm.codeMode
                    enabled: !vm.busy
                    placeholderText: "123456"
                    horizontalAlignment: TextInput.AlignHCenter
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
                    font.pixelSize: vm.longEntry ? 15 : 24
                    font.letterSpacing: vm.longEntry ? 0 : 4
                    color: Theme.lightText
                    onTextEdited: {
                        const before = vm.code;
                        const caret = cursorPosition;
                        const shown = vm.edit(text);
                        if (shown !== text) {
                            const added = Math.max(0, text.length - before.length);
                            text = shown;
                            // A refused keystroke leaves the caret where it was; another filtered
                            // edit puts it at the end of what the field kept.
                            cursorPosition = shown === before ? Math.max(0, Math.min(shown.length, caret - added)) : shown.length;
                        }
                    }
                    onAccepted: {
                        if (!vm.busy)
                            vm.submit();
                    }
                }
                Text {
                    Layout.fillWidth: true
                    visible: vm.codeMode
                    text: Texts.t("login_code_hint_both")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.mutedText
                    font.pixelSize: 12
                }
                Button {
                    objectName: "login_button"
                    Layout.fillWidth: true
                    implicitHeight: 50
                    visible: vm.codeMode
                    enabled: !vm.busy
                    highlighted: true
                    text: vm.busy ? "" : Texts.t("login_button")
                    onClicked: vm.submit()

                    BusyIndicator {
                        objectName: "login_progress"
                        anchors.centerIn: parent
                        width: 26
                        height: 26
                        running: vm.busy
                        visible: vm.busy
                    }
                }
            }
        }

        Button {
            objectName: "login_anon_button"
            Layout.fillWidth: true
            implicitHeight: 50
            enabled: !vm.busy
            highlighted: !vm.codeMode
            text: Texts.t("login_anon_button")
            onClicked: vm.signInAnonymously()
        }

        Button {
            objectName: "login_have_code"
            Layout.alignment: Qt.AlignHCenter
            visible: !vm.codeMode
            enabled: !vm.busy
            flat: true
            text: Texts.t("login_have_code")
            onClicked: {
                vm.enterCodeMode();
                codeField.forceActiveFocus();
            }
        }

        Text {
            objectName: "login_consent_line"
            Layout.fillWidth: true
            text: Texts.t("login_consent_prefix").trim() + " " + Texts.t("login_consent_link")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.mutedText
            font.pixelSize: 12
            font.underline: consentHover.hovered

            HoverHandler {
                id: consentHover

                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: TavrinApp.router.push("/privacy")
            }
        }
    }

    SupportButton {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 12
    }

    AppDialog {
        id: consent

        objectName: "consent_dialog"
        width: Math.min(480, screen.width - 40)
        height: Math.min(implicitHeight, screen.height - 40)
        closePolicy: Popup.NoAutoClose
        visible: vm.consentOpen && TavrinApp.router.routes.length === screen.ownDepth
        title: Texts.t("consent_title")

        contentHeight: Math.min(consentBody.implicitHeight, screen.height - 200)

        Flickable {
            anchors.fill: parent
            contentHeight: consentBody.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
            }

            ColumnLayout {
                id: consentBody

                width: parent.width
                spacing: 12

                Text {
                    Layout.fillWidth: true
                    text: Texts.t("consent_body")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.lightText
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    objectName: "consent_policy"
                    Layout.fillWidth: true
                    text: Texts.t("consent_policy")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.accent
                    font.pixelSize: 14
                    font.underline: true
                    horizontalAlignment: Text.AlignLeft

                    TapHandler {
                        onTapped: TavrinApp.router.push("/privacy")
                    }
                }
            }
        }

        footer: Item {
            implicitHeight: 68

            Button {
                objectName: "consent_accept"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                highlighted: true
                text: Texts.t("consent_accept")
                onClicked: vm.acceptConsent()
            }
        }
    }

    // After the first frame: the session-ended reason, then the consent question.
    Timer {
        id: firstFrame

        interval: 0
        onTriggered: vm.firstFrameShown()
    }

    Component.onCompleted: {
        ownDepth = TavrinApp.router.routes.length;
        firstFrame.start();
    }
}
