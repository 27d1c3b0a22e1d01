#pragma once

// Opens links from the screens and from server announcements: Telegram user links in the Telegram
// application when one is installed, else on the web; other web links in the browser. Only http, https
// and Telegram's own scheme are ever opened, so an announcement cannot make the client launch a file,
// a program or any other handler.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavrin {

class ExternalLinkService {
public:
    // Whether something was opened; an unparsable URL or a scheme outside the three gives false.
    static QCoro::Task<bool> open(QString url);
    // Opens the Telegram user (or bot, or channel) user, handing it startToken when one is given.
    static QCoro::Task<bool> openTelegram(QString user, std::optional<QString> startToken = std::nullopt);
};

} // namespace tavrin
