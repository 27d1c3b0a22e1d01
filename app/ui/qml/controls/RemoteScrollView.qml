import QtQuick
import QtQuick.Controls
import Tavrin.Ui

// A vertical view for long text that arrow up and down scroll a page at a time; at either end the key
// is left to the surrounding controls. Scrolling stops at the ends, without stretch or bounce.
Flickable {
    id: view

    default property alias content: column.data
    property real padding: 16

    contentWidth: width
    contentHeight: column.implicitHeight + 2 * padding
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
    }

    Column {
        id: column

        x: view.padding
        y: view.padding
        width: view.width - 2 * view.padding

        Item {
            id: keys

            // The keys come here as soon as the view is shown (once the page that holds it is in
            // place), and not while it is hidden: the log panel is hidden while the log loads.
            function take() {
                if (visible)
                    forceActiveFocus();
            }

            objectName: "remote_scroll_focus"
            width: 0
            height: 0
            focus: true
            onVisibleChanged: take()
            // Once the page is in place, after this event (the view is not yet in its window here).
            Component.onCompleted: takeLater.start()

            Timer {
                id: takeLater

                interval: 0
                onTriggered: keys.take()
            }

            Keys.onPressed: event => {
                const direction = event.key === Qt.Key_Down ? 1 : event.key === Qt.Key_Up ? -1 : 0;
                const end = Math.max(0, view.contentHeight - view.height);
                if (direction === 0 || event.modifiers !== Qt.NoModifier || !KeyScroll.canScroll(view.contentY, 0, end, direction)) {
                    event.accepted = false;
                    return;
                }
                view.contentY = KeyScroll.pageTarget(view.contentY, view.height, 0, end, direction);
                event.accepted = true;
            }
        }
    }
}
