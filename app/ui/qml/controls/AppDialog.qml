import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavrin.Ui

// Every dialog of the application: modal, centred on the window's overlay, on the surface colour, over
// a black scrim that dims the page (never the style's light wash). A dialog sets its own header,
// content and buttons; the default header shows the title.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    onAboutToShow: z = Theme.nextOverlayZ()
    padding: 24
    bottomPadding: 12
    Material.background: Theme.surface
    Material.accent: Theme.accent

    Overlay.modal: Rectangle {
        // The scrim stands where its popup stands, not at the stacking it had when first made.
        z: dialog.z // qmllint disable unqualified
        color: Theme.scrim
    }

    header: Label {
        LayoutMirroring.enabled: TavrinApp.language.isRtl
        visible: dialog.title.length > 0
        padding: 24
        bottomPadding: 0
        text: dialog.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        color: Theme.lightText
        font.pixelSize: 16
        font.weight: 800
    }
}
