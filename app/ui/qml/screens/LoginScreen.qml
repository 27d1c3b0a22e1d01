import Tavrin.Ui

// Sign-in (placeholder until its screen lands).
PlaceholderPage {
    objectName: "login_screen"
    titleKey: "login_title"
}
