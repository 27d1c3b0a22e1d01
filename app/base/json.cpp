/*
 * Reads loosely typed JSON so that an absent or mistyped field gives a null pointer or an empty
 * optional. The converters accept a null pointer, so the result of find or firstNonNull can go
 * straight into intValue, nonBlankString or timeValue. Malformed text is reported by parse as
 * FormatError.
 */
#include "base/json.h"

#include "base/errors.h"
#include "json_nesting/json_nesting.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace tavrin::json {

const Json* find(const Json& map, std::string_view key) {
    if (!map.is_object())
        return nullptr;
    auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    // This points into the caller's document: it holds only while map lives, and adding a key to
    // the ordered object may move its elements.
    return &*it;
}

bool has(const Json& map, std::string_view key) {
    return map.is_object() && map.contains(key);
}

std::optional<QString> nonBlankString(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    QString text = toQString(value->get_ref<const std::string&>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> firstString(const Json& map, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        // An unusable value does not end the search: for {"a": 5, "b": " x "} the keys a, b yield
        // "x".
        if (auto text = nonBlankString(find(map, key)))
            return text;
    }
    return std::nullopt;
}

const Json* firstNonNull(const Json& map, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (const Json* value = find(map, key))
            return value;
    }
    return nullptr;
}

std::optional<std::int64_t> intValue(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number_integer()) {
        // Unsigned values count as integers too; one above the signed maximum would turn negative
        // in the cast, so it is clamped.
        if (value->is_number_unsigned()) {
            auto u = value->get<std::uint64_t>();
            if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return std::numeric_limits<std::int64_t>::max();
            return std::int64_t(u);
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        if (!std::isfinite(d))
            return std::nullopt;
        // Truncation goes toward zero, so -2.9 gives -2. The upper literal below rounds to 2^63 as
        // a double, which is why the test is >=: 2^63 itself no longer fits the cast.
        d = std::trunc(d);
        // Saturate rather than overflow: a float outside the 64-bit range has no integer reading.
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::min();
        return std::int64_t(d);
    }
    if (value->is_string()) {
        QString text = toQString(value->get_ref<const std::string&>()).trimmed();
        static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
        if (!decimal.match(text).hasMatch())
            return std::nullopt;
        bool ok = false;
        qlonglong parsed = text.toLongLong(&ok);
        // Digits beyond the 64-bit range give absent here, unlike a JSON number of that size,
        // which saturates.
        if (!ok)
            return std::nullopt;
        return std::int64_t(parsed);
    }
    return std::nullopt;
}

std::optional<QDateTime> parseIsoTime(const QString& input) {
    // Separators are optional, so compact text matches as well. For 20240131 the year group first
    // takes six digits, then backs off to 2024 so that 01 and 31 remain for month and day.
    static const QRegularExpression iso(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)?\s*(Z|z|[+-]\d\d(?::?\d\d)?)?$)"));
    const QString text = input.trimmed();
    auto m = iso.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    int year = m.captured(1).toInt();
    int month = m.captured(2).toInt();
    int day = m.captured(3).toInt();
    int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    int millis = 0;
    // Padding then cutting gives exactly three digits: "5" becomes 500, and "123987" becomes 123,
    // cut rather than rounded.
    if (!m.captured(7).isEmpty())
        millis = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
    QDate date(year, month, day);
    QTime time(hour, minute, second, millis);
    // The pattern checks only digit counts, so month 13 or hour 25 gets this far and is refused
    // here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time, Qt::LocalTime);
    if (zone.compare(QStringLiteral("Z"), Qt::CaseInsensitive) == 0)
        return QDateTime(date, time, Qt::UTC);
    const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
    // Without the colon both offset spellings read alike: +05:30 gives "0530" and 19800 seconds.
    // The offset is subtracted, so 12:00+05:30 becomes 06:30 UTC, and 12:00-03 becomes 15:00 UTC.
    QString digits = zone.mid(1).remove(QLatin1Char(':'));
    int offset = digits.left(2).toInt() * 3600 + (digits.size() >= 4 ? digits.mid(2, 2).toInt() * 60 : 0);
    // Offsets are normalised to UTC, as a reader of such text would do.
    return QDateTime(date, time, Qt::UTC).addSecs(-qint64(sign) * offset);
}

std::optional<QDateTime> timeValue(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    return parseIsoTime(toQString(value->get_ref<const std::string&>()));
}

QString formatIsoTime(const QDateTime& time) {
    QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // A fixed offset of zero is the same instant as UTC, so it also gets the Z that parseIsoTime
    // reads back as UTC.
    if (time.timeSpec() == Qt::UTC || (time.timeSpec() == Qt::OffsetFromUTC && time.offsetFromUtc() == 0))
        text += QLatin1Char('Z');
    return text;
}

QString textForm(const Json& value) {
    if (value.is_null())
        return QString();
    // Strings bypass the serialiser, which would add quotes and escapes.
    if (value.is_string())
        return toQString(value.get_ref<const std::string&>());
    return toQString(value.dump());
}

Json parse(const QByteArray& text) {
    // Depth is judged on the raw text before a tree is built, and raises the same type as a syntax
    // error.
    if (jsontext::nestsTooDeeply(std::string_view(text.constData(), std::size_t(text.size()))))
        throw FormatError(QStringLiteral("JSON nested deeper than %1 levels").arg(jsontext::kMaxNesting));
    try {
        return Json::parse(text.constData(), text.constData() + text.size());
    } catch (const Json::exception& e) { // parse_error, and out_of_range for a number beyond a double
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

QByteArray dump(const Json& value) {
    // Indent -1 keeps the output on one line, false leaves non-ASCII unescaped, and replace
    // substitutes U+FFFD for invalid UTF-8, where the default handler would throw.
    std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace tavrin::json
