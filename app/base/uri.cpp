#include "base/uri.h"

#include "base/errors.h"

#include <algorithm>

namespace tavrin {

namespace {

bool isSchemeChar(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool alpha = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first)
        return alpha;
    return alpha || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes bytes; "+" becomes a space when plusIsSpace. Malformed escapes are kept as written.
QString percentDecode(QStringView text, bool plusIsSpace) {
    if (!text.contains(QLatin1Char('%')) && !(plusIsSpace && text.contains(QLatin1Char('+'))))
        return text.toString();
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+' && plusIsSpace) {
            out.append(' ');
        } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            out.append(char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
            i += 2;
        } else {
            out.append(c);
        }
    }
    return QString::fromUtf8(out);
}

// Characters a registered host name may hold as written (unreserved, sub-delims, percent).
bool isHostChar(QChar c) {
    const char16_t u = c.unicode();
    if (u > 0x7f)
        return true; // internationalised names are passed on as written
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    return QStringView(u"-._~%!$&'()*+,;=").contains(c);
}

bool isPlainText(QStringView text) {
    for (QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

} // namespace

QString formDecode(QStringView text) {
    return percentDecode(text, true);
}

QString decodeUriComponent(QStringView text) {
    for (qsizetype i = text.indexOf(QLatin1Char('%')); i >= 0; i = text.indexOf(QLatin1Char('%'), i + 3)) {
        if (i + 2 >= text.size() || text[i + 1].unicode() > 0x7f || text[i + 2].unicode() > 0x7f ||
            hexValue(char(text[i + 1].unicode())) < 0 || hexValue(char(text[i + 2].unicode())) < 0)
            throw FormatError(QStringLiteral("Illegal percent encoding in URI"));
    }
    return percentDecode(text, false);
}

QString formEncode(const QString& text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out.append(QLatin1Char(char(b)));
        } else if (b == ' ') {
            out.append(QLatin1Char('+'));
        } else {
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(hex[b >> 4]));
            out.append(QLatin1Char(hex[b & 0xf]));
        }
    }
    return out;
}

std::optional<ShareUri> ShareUri::parse(const QString& input) {
    const QString text = input.trimmed();
    ShareUri uri;
    QStringView rest(text);

    // Scheme: letters first, ended by ":" before any of "/?#".
    qsizetype colon = -1;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar c = rest[i];
        if (c == QLatin1Char(':')) {
            colon = i;
            break;
        }
        if (!isSchemeChar(c, i == 0))
            break;
    }
    if (colon > 0) {
        uri.scheme = rest.left(colon).toString().toLower();
        rest = rest.mid(colon + 1);
    }

    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        uri.hasFragment = true;
        uri.fragment = rest.mid(hash + 1).toString();
        rest = rest.left(hash);
    }
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        uri.hasQuery = true;
        uri.query = rest.mid(question + 1).toString();
        rest = rest.left(question);
    }

    if (rest.startsWith(u"//")) {
        uri.hasAuthority = true;
        rest = rest.mid(2);
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        QStringView authority = slash >= 0 ? rest.left(slash) : rest;
        // Spaces are tolerated in a pasted link's path, query or name, never in its address.
        if (!isPlainText(authority))
            return std::nullopt;
        uri.path = slash >= 0 ? rest.mid(slash).toString() : QString();
        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0) {
            uri.hasUserInfo = true;
            uri.userInfo = authority.left(at).toString();
            authority = authority.mid(at + 1);
        }
        QStringView hostPart = authority;
        QStringView portPart;
        bool hasPort = false;
        if (authority.startsWith(QLatin1Char('['))) {
            const qsizetype close = authority.indexOf(QLatin1Char(']'));
            if (close < 0)
                return std::nullopt;
            hostPart = authority.left(close + 1);
            QStringView after = authority.mid(close + 1);
            if (!after.isEmpty()) {
                if (after[0] != QLatin1Char(':'))
                    return std::nullopt;
                hasPort = true;
                portPart = after.mid(1);
            }
            for (QChar c : hostPart.mid(1, hostPart.size() - 2)) {
                if (!(c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')) ||
                      c == QLatin1Char(':') || c == QLatin1Char('.')))
                    return std::nullopt;
            }
            uri.host = hostPart.mid(1, hostPart.size() - 2).toString().toLower();
        } else {
            const qsizetype portColon = authority.lastIndexOf(QLatin1Char(':'));
            if (portColon >= 0) {
                hostPart = authority.left(portColon);
                portPart = authority.mid(portColon + 1);
                hasPort = true;
            }
            for (QChar c : hostPart) {
                if (!isHostChar(c))
                    return std::nullopt;
            }
            uri.host = percentDecode(hostPart, false).toLower();
        }
        uri.rawHost = hostPart.toString();
        if (hasPort && !portPart.isEmpty()) {
            if (portPart.size() > 5)
                return std::nullopt;
            int port = 0;
            for (QChar c : portPart) {
                if (c.unicode() < '0' || c.unicode() > '9')
                    return std::nullopt;
                port = port * 10 + (c.unicode() - '0');
            }
            if (port > 65535)
                return std::nullopt;
            uri.port = port;
        }
    } else {
        uri.path = rest.toString();
    }
    return uri;
}

QList<QPair<QString, QString>> ShareUri::queryParameters() const {
    QList<QPair<QString, QString>> params;
    if (query.isEmpty())
        return params;
    for (QStringView part : QStringView(query).split(QLatin1Char('&'))) {
        if (part.isEmpty())
            continue;
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const QString name = formDecode(eq >= 0 ? part.left(eq) : part);
        const QString value = eq >= 0 ? formDecode(part.mid(eq + 1)) : QString();
        auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
        if (it != params.end())
            it->second = value;
        else
            params.append({name, value});
    }
    return params;
}

std::optional<QString> ShareUri::parameter(const QString& name) const {
    for (const auto& [key, value] : queryParameters()) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

QString ShareUri::withQuery(const QList<QPair<QString, QString>>& params) const {
    QString out;
    if (!scheme.isEmpty())
        out += scheme + QLatin1Char(':');
    if (hasAuthority) {
        out += QStringLiteral("//");
        if (hasUserInfo)
            out += userInfo + QLatin1Char('@');
        out += rawHost;
        if (port)
            out += QLatin1Char(':') + QString::number(*port);
    }
    out += path;
    if (!params.isEmpty()) {
        out += QLatin1Char('?');
        for (qsizetype i = 0; i < params.size(); ++i) {
            if (i)
                out += QLatin1Char('&');
            out += formEncode(params[i].first) + QLatin1Char('=') + formEncode(params[i].second);
        }
    } else if (hasQuery) {
        out += QLatin1Char('?') + query;
    }
    if (hasFragment)
        out += QLatin1Char('#') + fragment;
    return out;
}

} // namespace tavrin
