#pragma once

// A URI (RFC 3986) split into the parts a share link carries. Text stays as written; the user
// information is decoded only on request, because some transports take it raw and others decoded.

#include <QString>

#include <initializer_list>
#include <map>
#include <optional>

namespace tavrin {

struct Uri {
    QString scheme;   // as written; empty for a reference without one
    QString userInfo; // raw, without the "@"
    QString host;     // lower-cased, percent escapes decoded, without the brackets of an IPv6 literal
    std::optional<int> port;
    QString path;
    QString query;    // raw, without the "?"
    QString fragment; // raw, without the "#"
    // Query parameters decoded as a form query ("+" is a blank); a repeated name keeps its last value,
    // a name without "=" has the empty value.
    std::map<QString, QString> params;

    // Raises FormatError for an invalid scheme, host or port and for a malformed percent escape.
    static Uri parse(const QString& text);

    // The value of a parameter that is present (an empty value counts as present).
    std::optional<QString> param(const QString& name) const;
    // The first of names that is present.
    std::optional<QString> firstParam(std::initializer_list<const char*> names) const;
    int portOr(int fallback) const { return port.value_or(fallback); }
};

// Decodes percent escapes as UTF-8; with plusAsSpace a "+" becomes a blank (form queries). A "%" not
// followed by two hexadecimal digits raises FormatError.
QString percentDecode(const QString& text, bool plusAsSpace = false);

} // namespace tavrin
