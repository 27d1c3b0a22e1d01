#include "base/log_masking.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tavrin::masking {

namespace {

constexpr auto kCaseless = QRegularExpression::CaseInsensitiveOption;

QRegularExpression compiled(const QString& pattern, QRegularExpression::PatternOptions options = {}) {
    QRegularExpression re(pattern, options);
    re.optimize();
    return re;
}

std::function<QString(const QRegularExpressionMatch&)> fixed(const QString& text) {
    return [text](const QRegularExpressionMatch&) { return text; };
}

const std::vector<Rule>& diagnosticRules() {
    static const std::vector<Rule> rules = [] {
        const QString redacted = QStringLiteral("<redacted>");
        std::vector<Rule> r;
        r.push_back(shareLinks(kLinkSchemes, kCaseless, fixed(QStringLiteral("<link>"))));
        r.push_back(urlUserInfo(redacted));
        r.push_back(uuids(QStringLiteral("<uuid>")));
        // Before the key pairs: a quote between name and colon hides a quoted pair from that rule.
        r.push_back(quotedSecrets(kSecretKeys, redacted, QLatin1Char('"')));
        r.push_back(quotedSecrets(kSecretKeys, redacted, QLatin1Char('\'')));
        // Before the key pairs too: "auth: Bearer x" would otherwise lose only the word "Bearer".
        r.push_back(bearerTokens(redacted));
        r.push_back(basicCredentials(redacted));
        r.push_back(secretPairs(kSecretKeys, redacted));
        r.push_back(longRuns(QStringLiteral("<blob>")));
        return r;
    }();
    return rules;
}

// Whether base64 decodes to printable "user:password" text, the form of Basic credentials.
bool isCredentialPair(const QString& base64) {
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !decoded.decoded.contains(':'))
        return false;
    const QString text = QString::fromUtf8(decoded.decoded);
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter;
    });
}

} // namespace

QString applyRules(const QString& text, std::span<const Rule> rules) {
    QString current = text;
    for (const Rule& rule : rules) {
        auto it = rule.pattern.globalMatch(current);
        if (!it.hasNext())
            continue;
        QString out;
        out.reserve(current.size());
        qsizetype last = 0;
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            out += QStringView(current).mid(last, m.capturedStart() - last);
            out += rule.replace(m);
            last = m.capturedEnd();
        }
        out += QStringView(current).mid(last);
        current = std::move(out);
    }
    return current;
}

QString maskLine(const QString& text, std::span<const Rule> rules, const QString& cutMarker) {
    if (text.size() <= kMaxLineChars)
        return applyRules(text, rules);
    qsizetype keep = kMaxLineChars;
    // A run the cut goes through is dropped whole (a surrogate pair is never split either).
    if (!text.at(keep).isSpace()) {
        while (keep > 0 && !text.at(keep - 1).isSpace())
            --keep;
    }
    // So is a double-quoted text the cut leaves open: without its closing quote no rule sees it as a
    // quoted secret.
    qsizetype openQuote = -1;
    for (qsizetype i = 0; i < keep; ++i) {
        if (text.at(i) == u'\\')
            ++i;
        else if (text.at(i) == u'"')
            openQuote = openQuote < 0 ? i : -1;
    }
    if (openQuote >= 0)
        keep = openQuote;
    QString masked = applyRules(text.left(keep), rules);
    if (!masked.isEmpty() && !masked.back().isSpace())
        masked += QLatin1Char(' ');
    return masked + cutMarker;
}

QString alternation(const QStringList& words) {
    QStringList sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (QString& w : sorted)
        w = QRegularExpression::escape(w);
    return sorted.join(QLatin1Char('|'));
}

Rule shareLinks(const QStringList& schemes, QRegularExpression::PatternOptions options,
                std::function<QString(const QRegularExpressionMatch&)> replace) {
    return {compiled(QLatin1Char('(') + alternation(schemes) + QStringLiteral(")://\\S+"), options),
            std::move(replace)};
}

Rule urlUserInfo(const QString& marker) {
    // A scheme starts where no scheme character stands before it, so a long run is tried once.
    return {compiled(QStringLiteral("(?<![A-Za-z0-9+.-])([A-Za-z][A-Za-z0-9+.-]*)://[^\\s/?#@]+@")),
            [marker](const QRegularExpressionMatch& m) {
                return m.captured(1) + QStringLiteral("://") + marker + QLatin1Char('@');
            }};
}

Rule uuids(const QString& marker) {
    return {
        compiled(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), kCaseless),
        fixed(marker)};
}

Rule realityPublicKeys(const QString& marker) {
    return {compiled(QStringLiteral(
                "(?<![A-Za-z0-9_-])(?=[A-Za-z0-9_-]{0,42}[A-Z0-9])[A-Za-z0-9_-]{43}(?![A-Za-z0-9_-])")),
            fixed(marker)};
}

Rule quotedSecrets(const QStringList& keys, const QString& marker, QChar quote) {
    const QString q = QRegularExpression::escape(QString(quote));
    const QString name =
        QStringLiteral("[A-Za-z0-9_.-]*(?:") + alternation(keys) + QStringLiteral(")[A-Za-z0-9_.-]*");
    const QString value = QStringLiteral("(?:[^") + q + QStringLiteral("\\\\]|\\\\.)*");
    return {compiled(QLatin1Char('(') + q + name + q + QStringLiteral("\\s*[:=]\\s*") + q + QLatin1Char(')') +
                         value + q,
                     kCaseless),
            [marker, quote](const QRegularExpressionMatch& m) { return m.captured(1) + marker + quote; }};
}

Rule secretPairs(const QStringList& keys, const QString& marker) {
    return {compiled(
                QStringLiteral("(?<k>") + alternation(keys) +
                    QStringLiteral(")(?:\\[\\d+\\])?\\s*[=:]\\s*"
                                   "(?:'(?:[^'\\\\]|\\\\.)*'|\"(?:[^\"\\\\]|\\\\.)*\"|[^,;\\r\\n]*[^,;\\s])"),
                kCaseless),
            [marker](const QRegularExpressionMatch& m) {
                return m.captured(QStringLiteral("k")) + QLatin1Char('=') + marker;
            }};
}

Rule longRuns(const QString& marker) {
    // Tried once per run, from its start: leading hyphens are passed (no word boundary stands before
    // one), then the run must hold an upper-case letter or a digit and reach 32 characters up to a word
    // boundary. A word boundary inside a run stands only before or after a hyphen, so the first one is
    // the start of the one match a run can give, as the plain form finds it trying every boundary.
    return {compiled(QStringLiteral("(?<![A-Za-z0-9_-])-*+\\K(?=[a-z_-]*+[A-Z0-9])[A-Za-z0-9_-]{32,}\\b")),
            fixed(marker)};
}

Rule bearerTokens(const QString& marker) {
    return {compiled(QStringLiteral("\\b(bearer)\\s+[A-Za-z0-9\\-._~+/]+=*"), kCaseless),
            [marker](const QRegularExpressionMatch& m) { return m.captured(1) + QLatin1Char(' ') + marker; }};
}

Rule basicCredentials(const QString& marker) {
    return {
        compiled(QStringLiteral("(authorization\\s*[:=]\\s*)?\\b(basic)\\s+([A-Za-z0-9+/]+=*)"), kCaseless),
        [marker](const QRegularExpressionMatch& m) {
            if (m.capturedLength(1) == 0 && !isCredentialPair(m.captured(3)))
                return m.captured(0);
            return m.captured(1) + m.captured(2) + QLatin1Char(' ') + marker;
        }};
}

QString scrub(const QString& text) {
    return maskLine(text, diagnosticRules(), QStringLiteral("<cut>"));
}

bool looksSecret(const QString& text) {
    static const std::array<QRegularExpression, 3> patterns = {
        compiled(QStringLiteral("[A-Za-z0-9._%-]+:[^\\s@/]{6,}@")),
        compiled(QStringLiteral("\\b[0-9a-f]{16,}\\b"), kCaseless),
        compiled(QStringLiteral("\\b[A-Za-z0-9+/]{24,}={0,2}\\b")),
    };
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const QRegularExpression& re) { return re.match(text).hasMatch(); });
}

QString stripAnsi(const QString& text) {
    static const QRegularExpression ansi = compiled(QStringLiteral("\\x1B\\[[0-9;]*[A-Za-z]"));
    QString out = text;
    return out.remove(ansi);
}

} // namespace tavrin::masking
