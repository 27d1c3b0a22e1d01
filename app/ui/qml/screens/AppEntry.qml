import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// The root route: loading, then the first-run location screen, the main navigation or sign-in.
Item {
    id: entry

    objectName: "app_entry"

    readonly property AppEntryGate gate: TavrinApp.mountEntryGate(entry)

    // Out of the navigator (a route replaced the stack): the gate builds no page any more.
    StackView.onRemoved: gate.deactivate()

    Rectangle {
        anchors.fill: parent
        color: Theme.scaffold
        visible: entry.gate.page === AppEntryGate.Loading

        BusyIndicator {
            objectName: "entry_loading"
            anchors.centerIn: parent
            running: parent.visible
        }
    }

    Loader {
        id: page

        anchors.fill: parent
        active: entry.gate.active && entry.gate.page !== AppEntryGate.Loading
        source: {
            switch (entry.gate.page) {
            case AppEntryGate.Location:
                return "LocationLanguageScreen.qml";
            case AppEntryGate.Main:
                return "MainNavigationScreen.qml";
            case AppEntryGate.Login:
                return "LoginScreen.qml";
            }
            return "";
        }
    }

    Connections {
        function onLocationDone() {
            entry.gate.locationDone();
        }

        target: page.item
        ignoreUnknownSignals: true
    }
}
