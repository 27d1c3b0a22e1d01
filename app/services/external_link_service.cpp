/*
 * A link is checked for form and scheme, then sorted by host and path: a lone user-name segment on
 * a Telegram host goes on to openTelegram, and other links reach the platform's opener as they
 * stand. openTelegram builds an application link and a web link from the same values and uses the
 * second when the opener cannot open the first. An exception from the opener ends as false on both
 * routes.
 */
#include "services/external_link_service.h"

#include "platform/url_opener.h"

#include <QRegularExpression>
#include <QUrlQuery>

namespace tavrin {

namespace {

// Telegram's public link service: the short-link and long-link hosts, each with the web-server
// prefix, and the alias host.
const QStringList kTelegramHosts{QStringLiteral("t.me"), QStringLiteral("www.t.me"),
                                 QStringLiteral("telegram.me"), QStringLiteral("www.telegram.me"),
                                 QStringLiteral("telegram.dog")};
const QString kTelegramWebHost = QStringLiteral("t.me");
const QString kTelegramScheme = QStringLiteral("tg");

// The comparison is exact, so the caller passes the scheme in lower case.
bool schemeAllowed(const QString& scheme) {
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == kTelegramScheme;
}

QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

bool openSafely(const QUrl& url) {
    try {
        return urlOpener().open(url);
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<bool> ExternalLinkService::open(QString url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !schemeAllowed(parsed.scheme().toLower()))
        co_return false;
    // The path's segments as a URL reader splits them: "/name/" has two, the second empty.
    QString path = parsed.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // The encoded path is split first and each piece decoded afterwards, so an encoded slash
    // cannot make a new segment: "a%2Fb" stays the single segment "a/b", which the name pattern
    // then refuses. An empty path leaves the list empty, where split would give one empty segment.
    QStringList segments;
    if (!path.isEmpty()) {
        for (const QString& segment : path.split(QLatin1Char('/')))
            segments << QUrl::fromPercentEncoding(segment.toUtf8());
    }
    static const QRegularExpression userName(QStringLiteral("^[A-Za-z0-9_]{4,32}$"));
    if (kTelegramHosts.contains(parsed.host().toLower()) && segments.size() == 1 &&
        userName.match(segments[0]).hasMatch()) {
        const QUrlQuery query(parsed);
        std::optional<QString> start;
        if (query.hasQueryItem(QStringLiteral("start")))
            start = query.queryItemValue(QStringLiteral("start"), QUrl::FullyDecoded);
        const bool opened = co_await openTelegram(segments[0], start);
        co_return opened;
    }
    co_return openSafely(parsed);
}

QCoro::Task<bool> ExternalLinkService::openTelegram(QString user, std::optional<QString> startToken) {
    // An absent token and an empty one are treated alike: neither link gets a start parameter.
    const bool withToken = startToken && !startToken->isEmpty();
    // Both texts are percent-encoded, so neither can add parameters or change the host.
    QString app = QStringLiteral("tg://resolve?domain=") + encoded(user);
    QString web = QStringLiteral("https://") + kTelegramWebHost + QLatin1Char('/') + encoded(user);
    if (withToken) {
        app += QStringLiteral("&start=") + encoded(*startToken);
        web += QStringLiteral("?start=") + encoded(*startToken);
    }
    const QUrl appLink(app, QUrl::StrictMode);
    const QUrl webLink(web, QUrl::StrictMode);
    try {
        if (urlOpener().canOpen(appLink)) {
            urlOpener().open(appLink);
            co_return true;
        }
        co_return urlOpener().open(webLink);
    } catch (...) {
        co_return false;
    }
}

} // namespace tavrin
