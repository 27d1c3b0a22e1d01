#pragma once

// A small parser for share links (scheme://user-info@host:port/path?query#fragment). QUrl is not used
// because it rewrites percent-escapes and treats "+" in queries as a literal plus; share links need the
// raw user-info and form-decoded query parameters.

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace tavrin {

struct ShareUri {
    QString scheme; // lower-cased; empty when the text has none
    bool hasAuthority = false;
    QString userInfo; // raw (still percent-encoded); empty when absent
    bool hasUserInfo = false;
    QString host;            // lower-cased, percent-decoded, without IPv6 brackets
    QString rawHost;         // as written (brackets kept)
    std::optional<int> port; // only when written explicitly
    QString path;            // raw
    QString query;           // raw, without "?"
    bool hasQuery = false;
    QString fragment; // raw, without "#"
    bool hasFragment = false;

    // Form-decoded parameters in order of first appearance; a repeated name keeps its last value.
    QList<QPair<QString, QString>> queryParameters() const;
    // The value of a parameter, absent when the query lacks it.
    std::optional<QString> parameter(const QString& name) const;

    // The text again, with the query replaced by the form encoding of params (or kept as written when
    // params is empty).
    QString withQuery(const QList<QPair<QString, QString>>& params) const;

    // Parses trimmed text; absent for text that is no URI (bad scheme, bad port, bad host characters).
    static std::optional<ShareUri> parse(const QString& text);
};

// Form decoding of one query component: "+" is a space, "%XX" a byte; malformed escapes stay literal.
QString formDecode(QStringView text);
// Percent-decoding of a component that carries a credential (no "+" rule): a "%" not followed by two
// hexadecimal digits raises FormatError rather than passing a password on altered.
QString decodeUriComponent(QStringView text);
// Form encoding: space as "+", everything outside letters, digits and "-._~" as %XX of its UTF-8 bytes.
QString formEncode(const QString& text);

} // namespace tavrin
