import QtQuick
import Tavrin.Ui

// The recovery-code and chat-bot link sheets of one screen, with their models; the recovery sheet
// leads on to the link sheet.
Item {
    readonly property RecoveryCodeSheetModel recovery: RecoveryCodeSheetModel {
        id: recoveryModel

        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
        linkSheet: linkModel
    }
    readonly property TelegramLinkSheetModel link: TelegramLinkSheetModel {
        id: linkModel

        engine: TavrinApp.engine
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
    }

    RecoveryCodeSheet {
        sheetModel: recoveryModel
    }

    TelegramLinkSheet {
        sheetModel: linkModel
    }
}
