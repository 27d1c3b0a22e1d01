import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// Offers a newer version: "later" (or a tap outside) answers false, "download" true.
AppDialog {
    id: dialog

    property string version
    property bool chose: false

    signal answered(bool download)

    function openFor(offered: string) {
        version = offered;
        chose = false;
        open();
    }

    objectName: "update_prompt"
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    onClosed: {
        if (!chose)
            answered(false);
    }

    title: Texts.t("update_available")

    Text {
        text: Texts.t("update_version") + " " + dialog.version
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.lightText
    }

    footer: DialogButtonBox {
        Button {
            objectName: "update_later"
            text: Texts.t("update_later")
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "update_download"
            text: Texts.t("update_download")
            highlighted: true
            onClicked: {
                dialog.chose = true;
                dialog.answered(true);
                dialog.close();
            }
        }
    }
}
