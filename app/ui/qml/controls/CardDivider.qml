import QtQuick
import QtQuick.Layouts
import Tavrin.Ui

// The line between two rows of a card.
Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    implicitHeight: 1
    color: Theme.border
}
