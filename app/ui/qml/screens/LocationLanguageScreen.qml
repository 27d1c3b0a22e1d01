import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// First run: location and language (placeholder until its screen lands).
PlaceholderPage {
    id: screen

    signal locationDone

    objectName: "location_language_screen"
    titleKey: "location_setup_title"

    Button {
        objectName: "location_continue"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 32
        text: Texts.t("location_continue")
        onClicked: screen.locationDone()
    }
}
