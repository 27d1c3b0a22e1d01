import Tavrin.Ui

// The signed-in frame with its four tabs (placeholder until its screen lands).
PlaceholderPage {
    objectName: "main_navigation_screen"
    titleKey: "nav_home"
}
