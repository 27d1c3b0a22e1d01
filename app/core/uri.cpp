/*
 * Splits a link into its parts and throws FormatError at the first invalid one, so a caller gets
 * either a complete Uri or an exception. Uri::parse takes the scheme, marks where the fragment and
 * query begin, reads the authority in front of them and keeps the rest as the path. parseHost and
 * parsePort check the authority's pieces, and percentDecode serves the host and the query
 * parameters. User info, path and fragment are stored undecoded, so a malformed escape there does
 * not fail the parse. The lookups param and firstParam only read the map that parse filled.
 */
#include "core/uri.h"

#include "core/errors.h"

#include <QStringList>

namespace tavrin {
namespace {

bool isSchemeStart(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isSchemeChar(QChar c) {
    return isSchemeStart(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

// The result is -1 for a character that is no hexadecimal digit, so callers must test for a
// negative value before combining digits.
int hexValue(QChar c) {
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Characters that RFC 3986 allows in a registered name besides percent escapes; letters outside
// ASCII are let through as an internationalised name.
bool isRegNameChar(QChar c) {
    // Marks are accepted beside letters because a decomposed accented letter is a base letter
    // followed by a combining mark.
    if (c.unicode() > 0x7f)
        return c.isLetterOrNumber() || c.isMark();
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    return QStringLiteral("-._~!$&'()*+,;=").contains(c);
}

QString parseHost(const QString& text) {
    // Three characters is the minimum, one between the brackets: "[::1]" yields "::1", while "[]"
    // is refused.
    if (text.startsWith(u'[')) {
        // IPv6 literal (or a future address form): hexadecimal digits, colons and dots only.
        if (!text.endsWith(u']') || text.size() < 3)
            throw FormatError(QStringLiteral("Invalid IPv6 host entry"));
        const QString inner = text.mid(1, text.size() - 2);
        for (QChar c : inner) {
            if (hexValue(c) < 0 && c != u':' && c != u'.')
                throw FormatError(QStringLiteral("Invalid IPv6 host entry"));
        }
        return inner.toLower();
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A "%" passes this check without a look at its digits; percentDecode below throws if the
        // escape is malformed.
        if (c == u'%' || isRegNameChar(c))
            continue;
        throw FormatError(QStringLiteral("Invalid character in host at %1").arg(i));
    }
    // Lower-casing has to follow decoding, since an escape can produce a capital: "%41" becomes
    // "A", then "a".
    return percentDecode(text).toLower();
}

std::optional<int> parsePort(const QString& text) {
    if (text.isEmpty())
        return std::nullopt; // "host:" has no explicit port
    int value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            throw FormatError(QStringLiteral("Invalid port"));
        value = value * 10 + (c.unicode() - u'0');
        // Checking after each digit keeps the sum within int for input of any length: the largest
        // value reached before the throw is 65535 * 10 + 9 = 655359.
        if (value > 65535)
            throw FormatError(QStringLiteral("Invalid port"));
    }
    return value;
}

} // namespace

QString percentDecode(const QString& text, bool plusAsSpace) {
    if (!text.contains(u'%') && !(plusAsSpace && text.contains(u'+')))
        return text;
    QByteArray bytes;
    bytes.reserve(text.size());
    QString out;
    // Bytes of adjacent escapes are collected and decoded together, because one character may span
    // several: "%C3%A9" is two bytes but one "é". Decoding them singly would give replacement
    // characters.
    auto flush = [&] {
        out += QString::fromUtf8(bytes);
        bytes.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'%') {
            // Both digits must lie inside the text, so a trailing "%4" counts as malformed instead
            // of being read past the end.
            const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw FormatError(QStringLiteral("Illegal percent encoding in URI"));
            bytes.append(char(hi * 16 + lo));
            i += 2;
            continue;
        }
        flush();
        out += (plusAsSpace && c == u'+') ? QChar(u' ') : c;
    }
    flush();
    return out;
}

Uri Uri::parse(const QString& text) {
    Uri uri;
    qsizetype pos = 0;
    const qsizetype end = text.size();

    // A scheme is whatever stands before a colon that comes ahead of any "/", "?" or "#".
    for (qsizetype i = 0; i < end; ++i) {
        // Without a "/" in front, any first colon ends a scheme: "host:443" parses as scheme
        // "host" and path "443".
        const QChar c = text[i];
        if (c == u'/' || c == u'?' || c == u'#')
            break;
        if (c == u':') {
            if (i == 0 || !isSchemeStart(text[0]))
                throw FormatError(QStringLiteral("Invalid scheme"));
            for (qsizetype j = 1; j < i; ++j) {
                if (!isSchemeChar(text[j]))
                    throw FormatError(QStringLiteral("Invalid scheme"));
            }
            uri.scheme = text.left(i);
            pos = i + 1;
            break;
        }
    }

    // The fragment is located first because a "?" behind the "#" belongs to the fragment and must
    // not start a query.
    qsizetype fragmentAt = text.indexOf(u'#', pos);
    const qsizetype beforeFragment = fragmentAt < 0 ? end : fragmentAt;
    if (fragmentAt >= 0)
        uri.fragment = text.mid(fragmentAt + 1);
    qsizetype queryAt = text.indexOf(u'?', pos);
    if (queryAt >= beforeFragment)
        queryAt = -1;
    const qsizetype beforeQuery = queryAt < 0 ? beforeFragment : queryAt;
    if (queryAt >= 0)
        uri.query = text.mid(queryAt + 1, beforeFragment - queryAt - 1);

    if (text.mid(pos, 2) == QStringLiteral("//")) {
        pos += 2;
        qsizetype authorityEnd = text.indexOf(u'/', pos);
        // A "/" inside the query or fragment must not stretch the authority, so its end is capped
        // at the start of whichever comes first.
        if (authorityEnd < 0 || authorityEnd > beforeQuery)
            authorityEnd = beforeQuery;
        QString authority = text.mid(pos, authorityEnd - pos);
        // Splitting at the last "@" leaves an unescaped "@" in the user info: "a@b@h" gives user
        // info "a@b" and host "h".
        const qsizetype at = authority.lastIndexOf(u'@');
        if (at >= 0) {
            uri.userInfo = authority.left(at);
            authority = authority.mid(at + 1);
        }
        QString hostText = authority;
        // For a bracketed address the search for the port's colon starts at the "]", past the
        // address's own colons: in "[::1]:443" it finds index 5, not 1.
        const qsizetype closing = authority.startsWith(u'[') ? authority.indexOf(u']') : -1;
        const qsizetype colon = authority.indexOf(u':', closing < 0 ? 0 : closing);
        if (colon >= 0) {
            hostText = authority.left(colon);
            uri.port = parsePort(authority.mid(colon + 1));
        }
        uri.host = parseHost(hostText);
        pos = authorityEnd;
    }
    uri.path = text.mid(pos, beforeQuery - pos);

    if (queryAt >= 0) {
        // Splitting comes before decoding so that escaped separators stay in the value: "a=1%262"
        // gives "1&2". Only the first "=" divides, so "k=a=b" gives "a=b", and an element with an
        // empty name is dropped.
        for (const QString& element : uri.query.split(u'&')) {
            const qsizetype eq = element.indexOf(u'=');
            if (eq < 0) {
                if (!element.isEmpty())
                    uri.params[percentDecode(element, true)] = QString();
            } else if (eq > 0) {
                uri.params[percentDecode(element.left(eq), true)] = percentDecode(element.mid(eq + 1), true);
            }
        }
    }
    return uri;
}

std::optional<QString> Uri::param(const QString& name) const {
    auto it = params.find(name);
    if (it == params.end())
        return std::nullopt;
    return it->second;
}

std::optional<QString> Uri::firstParam(std::initializer_list<const char*> names) const {
    // The order of names is the order of preference; an earlier name with an empty value still
    // wins over a later one with text.
    for (const char* name : names) {
        if (auto value = param(QString::fromLatin1(name)))
            return value;
    }
    return std::nullopt;
}

} // namespace tavrin
