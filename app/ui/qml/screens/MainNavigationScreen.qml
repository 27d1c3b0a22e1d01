pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrin.Ui

// The signed-in frame: four tabs that keep their state, an icon rail in wide windows or a bottom bar in
// narrow ones, and the provider's announcement over the pages (never over the rail or the bar).
Item {
    id: frame

    readonly property bool wide: nav.isWide(width)
    readonly property var tabs: [{
            "key": "nav_home",
            "icon": "home",
            "selectedIcon": "home_filled"
        }, {
            "key": "nav_servers",
            "icon": "globe",
            "selectedIcon": "globe"
        }, {
            "key": "nav_account",
            "icon": "person",
            "selectedIcon": "person_filled"
        }, {
            "key": "nav_settings",
            "icon": "settings",
            "selectedIcon": "settings_filled"
        }]

    readonly property MainNavigationViewModel model: MainNavigationViewModel {
        id: nav

        objectName: "main_navigation_view_model"
        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
        recoverySheet: offerSheets.recovery
        onUpdatePromptRequested: version => updatePrompt.openFor(version)
    }

    objectName: "main_navigation_screen"

    Component.onCompleted: {
        nav.start();
        firstFrame.start();
    }

    // The start-up prompts run after the first frame.
    Timer {
        id: firstFrame

        interval: 0
        onTriggered: nav.runStartupPrompts()
    }

    Item {
        id: body

        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: frame.wide ? parent.bottom : bottomBar.top

        StackLayout {
            objectName: "main_tabs"
            anchors.fill: parent
            currentIndex: nav.currentTab

            HomeScreen {
            }
            ServersScreen {
            }
            AccountScreen {
            }
            SettingsScreen {
            }
        }

        AnnouncementOverlay {
            anchors.fill: parent
            model: nav
        }

        Column {
            objectName: "nav_rail"
            visible: frame.wide
            // On the leading side: the left, or the right in a right-to-left language.
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.leftMargin: 8
            anchors.topMargin: 12
            spacing: 8

            Repeater {
                model: frame.tabs

                ToolButton {
                    required property var modelData
                    required property int index
                    readonly property bool selected: nav.currentTab === index

                    objectName: "nav_rail_" + index
                    width: 56
                    height: 56
                    icon.source: "../icons/" + (selected ? modelData.selectedIcon : modelData.icon) + ".svg"
                    icon.color: selected ? Theme.accent : Theme.navUnselected
                    icon.width: 28
                    icon.height: 28
                    Accessible.name: Texts.t(modelData.key)
                    onClicked: nav.selectTab(index)
                }
            }
        }
    }

    Rectangle {
        id: bottomBar

        objectName: "nav_bottom_bar"
        visible: !frame.wide
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: frame.wide ? 0 : 98
        color: Theme.bottomBar

        Row {
            anchors.fill: parent
            anchors.bottomMargin: 14

            Repeater {
                model: frame.tabs

                ItemDelegate {
                    id: navButton

                    required property var modelData
                    required property int index
                    readonly property bool selected: nav.currentTab === index
                    readonly property color tint: selected ? Theme.accent : Theme.navUnselected

                    objectName: "nav_bottom_" + index
                    width: bottomBar.width / frame.tabs.length
                    height: parent.height
                    onClicked: nav.selectTab(index)

                    contentItem: Column {
                        spacing: 4

                        Image {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 26
                            height: 26
                            source: "../icons/" + (navButton.selected ? navButton.modelData.selectedIcon : navButton.modelData.icon) + ".svg"
                            sourceSize.width: 26
                            sourceSize.height: 26
                        }

                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: Texts.t(navButton.modelData.key)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: navButton.tint
                            font.pixelSize: 12
                            font.weight: 600
                        }
                    }
                }
            }
        }
    }

    // The sheets of the recovery-phrase offer after sign-in.
    AccountSheets {
        id: offerSheets
    }

    UpdatePromptDialog {
        id: updatePrompt

        onAnswered: download => nav.answerUpdatePrompt(download)
    }
}
