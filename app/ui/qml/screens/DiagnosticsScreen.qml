import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// The diagnostic log's switches, the log itself and the report sent to support.
Rectangle {
    id: screen

    readonly property DiagnosticsViewModel model: DiagnosticsViewModel {
        id: model

        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
        engine: TavrinApp.engine
    }

    objectName: "diagnostics_screen"
    color: Theme.scaffold
    LayoutMirroring.enabled: TavrinApp.language.isRtl
    LayoutMirroring.childrenInherit: true

    component SwitchRow: Rectangle {
        id: row

        property alias title: rowTitle.text
        property alias subtitle: rowSubtitle.text
        property bool checked
        property string switchName
        signal toggled(bool on)

        Layout.fillWidth: true
        implicitHeight: rowColumn.implicitHeight + 24
        radius: 12
        color: Theme.surface
        border.color: Theme.border

        ColumnLayout {
            id: rowColumn

            anchors.left: parent.left
            anchors.right: rowSwitch.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 4

            Text {
                id: rowTitle

                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.lightText
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            Text {
                id: rowSubtitle

                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.mutedText
                font.pixelSize: 12
            }
        }
        Switch {
            id: rowSwitch

            objectName: row.switchName
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            checked: row.checked
            onToggled: row.toggled(checked)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ToolButton {
                objectName: "diagnostics_back"
                icon.source: "qrc:/qt/qml/Tavrin/Ui/icons/arrow_up.svg"
                icon.color: Theme.lightText
                rotation: TavrinApp.language.isRtl ? 90 : -90
                onClicked: TavrinApp.router.pop()
            }
            Text {
                objectName: "diagnostics_title"
                Layout.fillWidth: true
                text: Texts.t("settings_diagnostics")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
                color: Theme.lightText
                font.pixelSize: Theme.titleSize
                font.weight: Theme.titleWeight
            }
        }

        SwitchRow {
            objectName: "diagnostics_record_row"
            switchName: "diagnostics_record_switch"
            title: Texts.t("diagnostics_record_title")
            subtitle: Texts.t("diagnostics_record_hint")
            checked: model.recordingOn
            onToggled: on => model.setRecording(on)
        }

        SwitchRow {
            objectName: "diagnostics_core_row"
            switchName: "diagnostics_core_switch"
            title: Texts.t("diagnostics_core_title")
            subtitle: model.coreSubtitle
            checked: model.coreOn
            onToggled: on => model.setCoreCapture(on)
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Button {
                objectName: "diagnostics_send"
                Layout.fillWidth: true
                Layout.preferredWidth: 2
                enabled: !model.sending
                text: model.sending ? Texts.t("diagnostics_sending") : Texts.t("diagnostics_send")
                icon.source: model.sending ? "" : "qrc:/qt/qml/Tavrin/Ui/icons/support_agent.svg"
                onClicked: model.send()

                BusyIndicator {
                    objectName: "diagnostics_send_progress"
                    visible: model.sending
                    running: visible
                    width: 20
                    height: 20
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Button {
                objectName: "diagnostics_refresh"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: Texts.t("diagnostics_refresh")
                onClicked: model.reload()
            }
            Button {
                objectName: "diagnostics_clear"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: Texts.t("diagnostics_clear")
                onClicked: model.clearLog()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 12
            color: Theme.surface
            border.color: Theme.border

            BusyIndicator {
                objectName: "diagnostics_loading"
                anchors.centerIn: parent
                visible: model.loading
                running: visible
            }

            RemoteScrollView {
                objectName: "diagnostics_log_scroll"
                anchors.fill: parent
                padding: 12
                visible: !model.loading

                TextEdit {
                    objectName: "diagnostics_log"
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: model.panelText
                    color: Theme.lightText
                    selectionColor: Theme.accent
                    font.family: "monospace"
                    font.pixelSize: 12
                }
            }
        }
    }
}
