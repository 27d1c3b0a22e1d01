import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavrin.Ui

// The application window: the navigator over the routes, the quit question and the snack bar. The
// desktop host sets the title and geometry.
ApplicationWindow {
    id: window

    objectName: "app_window"
    width: 826
    height: 532
    minimumWidth: 700
    minimumHeight: 476
    title: "Tavrin VPN"
    color: Theme.scaffold
    font.family: "Noto Sans"
    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.background
    Material.foreground: Theme.lightText
    LayoutMirroring.enabled: TavrinApp.language.isRtl
    LayoutMirroring.childrenInherit: true

    onClosing: close => close.accepted = TavrinApp.closeRequested()

    StackView {
        id: navigator

        objectName: "navigator"
        anchors.fill: parent
        // Pages are not animated in: a route change shows the new page at once.
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
        replaceEnter: null
        replaceExit: null

        Connections {
            function onReplacedAll(page: url) {
                navigator.clear(StackView.Immediate);
                navigator.push(page, {}, StackView.Immediate);
            }
            function onPushed(page: url) {
                navigator.push(page, {}, StackView.Immediate);
            }
            function onPopped() {
                navigator.pop(StackView.Immediate);
            }

            target: TavrinApp.router
        }

        Component.onCompleted: navigator.push(TavrinApp.router.pageFor(TavrinApp.router.topName), {}, StackView.Immediate)
    }

    QuitDisconnectDialog {
        id: quitDialog
    }

    AppSnackBarView {
    }
}
