import QtQuick
import Tavrin.Ui

// The first tab: the power button with its status label over a scaled design canvas, the server and
// exit-address cards (two on the canvas when narrow, one large card at the bottom left when wide).
Item {
    id: screen

    readonly property bool wide: home.isWide(width)
    readonly property real s: home.scaleFor(width, height)

    readonly property HomeViewModel model: HomeViewModel {
        id: home

        objectName: "home_view_model"
        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
    }

    objectName: "home_screen"

    Rectangle {
        anchors.fill: parent
        color: Theme.scaffold
    }

    HomeBackground {
        anchors.fill: parent
    }

    Item {
        id: canvas

        objectName: "home_canvas"
        width: home.canvasWidth * screen.s
        height: screen.height
        anchors.horizontalCenter: parent.horizontalCenter

        // The word mark: filled with a vertical gradient of the accent, over a soft glow.
        SoftShadow {
            objectName: "home_title"
            x: -extent
            y: 102 * screen.s - extent
            width: canvas.width + 2 * extent
            height: wordMetrics.height + 2 * extent
            text: "KELVOR"
            font: wordMetrics.font
            color: Theme.tint(Theme.accent, 0.45)
            blurRadius: 14
            fillTop: Qt.lighter(Theme.accent, 1.3)
            fillBottom: Qt.darker(Theme.accent, 1.35)

            FontMetrics {
                id: wordMetrics

                font.family: "Noto Sans"
                font.pixelSize: 28
                font.weight: 800
                font.letterSpacing: 3
            }
        }

        TavrinPowerButton {
            id: power

            x: (canvas.width - width) / 2
            y: 432 * screen.s
            // Half the canvas wide.
            width: canvas.width / 2
            height: width
            buttonState: home.buttonState
            onTapped: home.tapPower()
        }

        // The status label's glow: the accent at 42 %, blur 16 design units.
        SoftShadow {
            anchors.fill: statusLabel
            anchors.margins: -extent
            text: statusLabel.text
            font: statusLabel.font
            color: Theme.tint(Theme.accent, 0.42)
            blurRadius: 16 * screen.s
        }

        Text {
            id: statusLabel

            objectName: "home_status_label"
            y: power.y + power.height + 24
            width: canvas.width
            horizontalAlignment: Text.AlignHCenter
            text: home.statusText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.accent
            font.pixelSize: 16
            font.weight: 600
            // Spacing would break up the joined letters of a right-to-left script.
            font.letterSpacing: Texts.letterSpacing(2)
        }

        Column {
            objectName: "home_cards"
            visible: !screen.wide
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 27 * screen.s
            anchors.rightMargin: 27 * screen.s
            anchors.bottomMargin: 24 * screen.s
            spacing: 46 * screen.s

            HomeCard {
                objectName: "home_server_card"
                width: parent.width
                height: Math.max(190 * screen.s, implicitHeight)
                flag: home.flag
                flagWidth: 70 * screen.s
                leadSize: 104 * screen.s
                lines: [home.serverTitle, home.locationText]
                accentLine: -1
            }

            HomeCard {
                objectName: "home_ip_card"
                width: parent.width
                height: Math.max(190 * screen.s, implicitHeight)
                globe: true
                lines: [Texts.t("home_ip_address"), home.address, home.transportTitle, home.pingLine]
                accentLine: home.connected ? 1 : -1
            }
        }
    }

    HomeCard {
        objectName: "home_large_card"
        visible: screen.wide
        // At the leading corner: bottom left, or bottom right in a right-to-left language.
        anchors.left: parent.left
        anchors.leftMargin: 24
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(340, screen.width - 48)
        flag: home.flag
        flagWidth: 40
        leadSize: 44
        lines: [Texts.t("home_ip_address"), home.address, home.largeTransportLine]
        accentLine: home.connected ? 1 : -1
    }

    SupportButton {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 8
        anchors.rightMargin: 12
    }
}
