import QtQuick
import Tavrin.Ui

// The recovery-code and chat-bot link sheets of one screen, with their models; the recovery sheet
// leads on to the link sheet.
Item {
    readonly property RecoveryCodeSheetModel recovery: recoveryModel
    readonly property TelegramLinkSheetModel link: linkModel

    RecoveryCodeSheetModel {
        id: recoveryModel

        vpn: TavrinApp.vpn
        language: TavrinApp.language
        snackBar: TavrinApp.snackBar
        linkSheet: linkModel
    }

    TelegramLinkSheetModel {
        id: linkModel

        vpn: TavrinApp.vpn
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
