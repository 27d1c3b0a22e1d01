import QtQuick
import Tavrin.Ui

// A page whose screen is not built yet: its title on the scaffold.
Rectangle {
    id: page

    property string titleKey

    color: Theme.scaffold

    Text {
        objectName: "placeholder_title"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        text: Texts.t(page.titleKey)
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.lightText
        font.pixelSize: Theme.titleSize
        font.weight: Theme.titleWeight
    }
}
