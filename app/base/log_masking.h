#pragma once

// Masking of text before it is stored in a log: share links, identifiers, credential pairs, quoted JSON
// secrets, bearer tokens and long opaque runs. Both persistent logs build on these rules, so a scheme
// or secret form added here reaches each of them.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <span>
#include <vector>

namespace tavrin::masking {

// Every share-link scheme the client reads or has read (older names included).
inline const QStringList kLinkSchemes = {
    QStringLiteral("vless"),     QStringLiteral("vmess"),    QStringLiteral("trojan"),
    QStringLiteral("hysteria2"), QStringLiteral("hysteria"), QStringLiteral("hy2"),
    QStringLiteral("ss"),        QStringLiteral("anytls"),   QStringLiteral("tuic")};

// Words that mark the value after them as a secret in a "key=value" or "key: value" pair.
inline const QStringList kSecretKeys = {
    QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("pwd"),  QStringLiteral("token"),
    QStringLiteral("secret"),   QStringLiteral("key"),    QStringLiteral("uuid"), QStringLiteral("auth")};

// One replacement: every match of pattern becomes what replace makes of it.
struct Rule {
    QRegularExpression pattern;
    std::function<QString(const QRegularExpressionMatch&)> replace;
};

// Applies rules over the whole text, one after the other.
QString applyRules(const QString& text, std::span<const Rule> rules);

// "a|b|c" of the given words, regular-expression safe, longer words first so that none hides a longer one.
QString alternation(const QStringList& words);

// A share link of one of schemes up to the next blank; group 1 is the scheme as written.
Rule shareLinks(const QStringList& schemes, QRegularExpression::PatternOptions options,
                std::function<QString(const QRegularExpressionMatch&)> replace);

// "name": "value" where name holds one of keys (in any letter case, also inside a longer name such as
// session_token): the value, escapes included, becomes marker; the name and the quotes stay.
Rule quotedJsonSecrets(const QStringList& keys, const QString& marker);

// "Bearer" and the token after it (any letter case): the word stays, the token becomes marker.
Rule bearerTokens(const QString& marker);

// "Basic" and the base64 credentials after it (any letter case): the word stays, the credentials
// become marker. Outside an Authorization or Proxy-Authorization header only a token that decodes to
// "user:password" counts, so prose such as "basic mode" stays.
Rule basicCredentials(const QString& marker);

// The diagnostic log's masking: links to "<link>", UUIDs to "<uuid>", quoted JSON secrets to
// "<redacted>", key pairs to key + "=<redacted>", bearer tokens to "Bearer <redacted>", Basic
// credentials to "Basic <redacted>", long opaque runs to "<blob>".
QString scrub(const QString& text);

// Whether text still looks like it carries a secret: user information with a password before "@", a
// long hexadecimal run or a long base64-like run.
bool looksSecret(const QString& text);

// Removes terminal colour codes.
QString stripAnsi(const QString& text);

} // namespace tavrin::masking
