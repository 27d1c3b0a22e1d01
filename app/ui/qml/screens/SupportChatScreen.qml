import Tavrin.Ui

// The support chat (placeholder until its screen lands).
PlaceholderPage {
    objectName: "support_chat_screen"
    titleKey: "support_chat_title"
}
