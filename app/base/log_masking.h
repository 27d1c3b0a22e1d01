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

// Words that mark the value after them as a secret in a "key=value" or "key: value" pair. A REALITY
// short id is named in full: the link's own "sid" would also take the engine's "has_sid=true".
inline const QStringList kSecretKeys = {
    QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("pwd"),  QStringLiteral("token"),
    QStringLiteral("secret"),   QStringLiteral("key"),    QStringLiteral("uuid"), QStringLiteral("auth"),
    QStringLiteral("short_id"), QStringLiteral("shortid")};

// One replacement: every match of pattern becomes what replace makes of it.
struct Rule {
    QRegularExpression pattern;
    std::function<QString(const QRegularExpressionMatch&)> replace;
};

// Applies rules over the whole text, one after the other.
QString applyRules(const QString& text, std::span<const Rule> rules);

// A line longer than this is cut before it is masked: every log line is masked on the event loop, and
// the rules' work grows with the line.
inline constexpr qsizetype kMaxLineChars = 4096;

// text masked by rules. A text over kMaxLineChars is cut first, never inside a run of non-blanks (so no
// part of a value is kept that its rule would no longer see whole), and cutMarker ends the result.
QString maskLine(const QString& text, std::span<const Rule> rules, const QString& cutMarker);

// "a|b|c" of the given words, regular-expression safe, longer words first so that none hides a longer one.
QString alternation(const QStringList& words);

// A share link of one of schemes up to the next blank; group 1 is the scheme as written.
Rule shareLinks(const QStringList& schemes, QRegularExpression::PatternOptions options,
                std::function<QString(const QRegularExpressionMatch&)> replace);

// User information of an address of any scheme (http://user:password@host, ws://, tcp://...): it
// becomes marker, the scheme and the host stay.
Rule urlUserInfo(const QString& marker);

// A UUID standing anywhere, in either letter case.
Rule uuids(const QString& marker);

// A REALITY public key standing alone: 43 characters of unpadded URL-safe base64 (an X25519 key) with
// an upper-case letter or a digit among them.
Rule realityPublicKeys(const QString& marker);

// 'name': 'value' or "name": "value", quote being ' or ", where name holds one of keys (in any letter
// case, also inside a longer name such as session_token): the value, escapes included, becomes marker;
// the name and the quotes stay.
Rule quotedSecrets(const QStringList& keys, const QString& marker, QChar quote = QLatin1Char('"'));

// One of keys (in any letter case, also as the tail of a longer word), an optional index such as
// "[0]", "=" or ":" with optional blanks, then the value: a single- or double-quoted text, or else
// everything up to the next "," or ";" or the end of the line (a value may hold blanks). The key stays
// as written and the rest becomes "=" + marker.
Rule secretPairs(const QStringList& keys, const QString& marker);

// "Bearer" and the token after it (any letter case): the word stays, the token becomes marker.
Rule bearerTokens(const QString& marker);

// "Basic" and the base64 credentials after it (any letter case): the word stays, the credentials
// become marker. Outside an Authorization or Proxy-Authorization header only a token that decodes to
// "user:password" counts, so prose such as "basic mode" stays.
Rule basicCredentials(const QString& marker);

// A long opaque run: at least 32 letters, digits, "_" or "-" between word boundaries, with an
// upper-case letter or a digit among them (a run of lower-case letters only stays). Linear in the
// length of the text.
Rule longRuns(const QString& marker);

// The diagnostic log's masking: links to "<link>", the user information of addresses to "<redacted>",
// UUIDs to "<uuid>", quoted secrets to "<redacted>", key pairs to key + "=<redacted>", bearer tokens to
// "Bearer <redacted>", Basic credentials to "Basic <redacted>", long opaque runs (a REALITY public key
// among them) to "<blob>"; a text over kMaxLineChars is cut first and ends in "<cut>".
QString scrub(const QString& text);

// Whether text still looks like it carries a secret: user information with a password before "@", a
// long hexadecimal run or a long base64-like run.
bool looksSecret(const QString& text);

// Removes terminal colour codes.
QString stripAnsi(const QString& text);

} // namespace tavrin::masking
