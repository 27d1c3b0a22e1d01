#pragma once

// Tolerant JSON reading shared by every model: a field is the first of its alias keys that holds a
// non-blank string (or a number where a number is meant); values are written back under one name in a
// fixed key order, which nlohmann::ordered_json keeps.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tavrin {

using Json = nlohmann::ordered_json;

namespace json {

inline QString toQString(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline std::string toStd(const QString& s) {
    return s.toStdString();
}

// The value under key when map is an object and holds it; nullptr otherwise (also for a null value).
const Json* find(const Json& map, std::string_view key);

// True when map holds key, whatever its value (null included).
bool has(const Json& map, std::string_view key);

// The first of keys whose value is a string that is not blank, trimmed; other types are passed over.
std::optional<QString> firstString(const Json& map, std::initializer_list<std::string_view> keys);

// The first of keys whose value is not null (the value itself, whatever its type); nullptr when none.
const Json* firstNonNull(const Json& map, std::initializer_list<std::string_view> keys);

// An integer for an integer, a truncated integer for another number, the value of a string that is a
// decimal integer after trimming; absent for anything else.
std::optional<std::int64_t> intValue(const Json* value);
inline std::optional<std::int64_t> intValue(const Json& value) {
    return intValue(&value);
}

// The string value trimmed, when value is a string that is not blank.
std::optional<QString> nonBlankString(const Json* value);

// ISO 8601 text (date, optional time after "T" or a space, optional fraction, optional "Z" or numeric
// offset; no offset is local time) or absent.
std::optional<QDateTime> parseIsoTime(const QString& text);
std::optional<QDateTime> timeValue(const Json* value);

// ISO 8601 with milliseconds ("T", three fraction digits, three more when microseconds are set, "Z" for
// UTC and no suffix for local time).
QString formatIsoTime(const QDateTime& time);

// The text form of a value as a reader of loosely typed answers sees it: a string as itself, an integer
// in decimal, a float in its shortest form, true or false, and other values as compact JSON; a null
// QString for null.
QString textForm(const Json& value);

// Parses text as JSON; malformed text raises FormatError with the parser's reason.
Json parse(const QByteArray& text);

// Compact UTF-8 serialisation, non-ASCII written as itself.
QByteArray dump(const Json& value);

} // namespace json
} // namespace tavrin
