/*
 * Walks two JSON documents side by side, depth first, and words the first difference found with
 * its path. differ() recurses through objects and arrays, child() extends the path, and an empty
 * text means equal at each level. The byte comparison tries this walk first and falls back to the
 * first differing offset.
 */
#include "support/json_diff.h"

#include <QRegularExpression>

#include <algorithm>

namespace tavrin::testing {
namespace {

// Under tls, the key server gives tls.server, while server-name gives tls["server-name"]; the
// quoted form comes from dump(), which also escapes quotes inside the key.
QString child(const QString& path, const std::string& key) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    const QString name = json::toQString(key);
    if (plain.match(name).hasMatch())
        return path.isEmpty() ? name : path + u'.' + name;
    return path + QStringLiteral("[") + json::toQString(Json(key).dump()) + QStringLiteral("]");
}

QString shown(const Json& value) {
    QString text = json::toQString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (text.size() > 120)
        text = text.left(117) + QStringLiteral("...");
    return text;
}

QString where(const QString& path) {
    return path.isEmpty() ? QStringLiteral("(root)") : path;
}

// Signed and unsigned integers are one kind; a float is another.
Json::value_t kind(const Json& value) {
    // The parser stores 5 as unsigned, while Json(5) made from an int is signed; without this a
    // parsed document would differ from an equal one built in code.
    return value.is_number_unsigned() ? Json::value_t::number_integer : value.type();
}

QString differ(const Json& expected, const Json& actual, const QString& path) {
    if (kind(expected) != kind(actual))
        return where(path) + QStringLiteral(": expected ") + shown(expected) + QStringLiteral(", got ") +
               shown(actual);
    if (expected.is_object()) {
        auto e = expected.begin();
        auto a = actual.begin();
        // Both iterators advance together, so order matters. Expected keys a, b against b, a stop
        // at once with the out of order note; against b alone the note is left out, as a is not in
        // actual.
        for (; e != expected.end() && a != actual.end(); ++e, ++a) {
            if (e.key() != a.key()) {
                const bool present = actual.contains(e.key());
                return where(path) + QStringLiteral(": expected key \"") + json::toQString(e.key()) +
                       QStringLiteral("\", got key \"") + json::toQString(a.key()) + QStringLiteral("\"") +
                       (present ? QStringLiteral(" (keys out of order)") : QString());
            }
            QString inner = differ(*e, *a, child(path, e.key()));
            if (!inner.isEmpty())
                return inner;
        }
        // The keys walked so far all matched, so at most one side has keys left, and its first one
        // is named.
        if (e != expected.end())
            return child(path, e.key()) + QStringLiteral(": missing, expected ") + shown(*e);
        if (a != actual.end())
            return child(path, a.key()) + QStringLiteral(": unexpected, got ") + shown(*a);
        return {};
    }
    if (expected.is_array()) {
        // Shared entries are compared before the count: [1,2] against [1,3,4] reports entry [1],
        // expected 2, got 3, and not the lengths.
        const std::size_t common = std::min(expected.size(), actual.size());
        for (std::size_t i = 0; i < common; ++i) {
            QString inner = differ(expected[i], actual[i], path + QStringLiteral("[%1]").arg(i));
            if (!inner.isEmpty())
                return inner;
        }
        if (expected.size() != actual.size())
            return where(path) +
                   QStringLiteral(": expected %1 entries, got %2").arg(expected.size()).arg(actual.size());
        return {};
    }
    if (expected.dump() != actual.dump())
        return where(path) + QStringLiteral(": expected ") + shown(expected) + QStringLiteral(", got ") +
               shown(actual);
    return {};
}

} // namespace

QString jsonDifference(const Json& expected, const Json& actual) {
    return differ(expected, actual, QString());
}

QString bytesDifference(const QByteArray& expected, const QByteArray& actual) {
    if (expected == actual)
        return {};
    bool sameValue = false;
    try {
        QString diff = jsonDifference(json::parse(expected), json::parse(actual));
        if (!diff.isEmpty())
            return diff;
        sameValue = true;
    } catch (const std::exception&) {
        // Not both JSON: fall through to the byte comparison.
    }
    qsizetype at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    // A difference at byte 50 shows bytes 30 to 69 of each text; near the start the window begins
    // at 0. If one text is a prefix of the other, at is the shorter one's length.
    const qsizetype from = std::max<qsizetype>(0, at - 20);
    return QStringLiteral("byte %1%2: expected ...%3..., got ...%4...")
        .arg(at)
        .arg(sameValue ? QStringLiteral(" (same value, different text)") : QString())
        .arg(QString::fromUtf8(expected.mid(from, 40)))
        .arg(QString::fromUtf8(actual.mid(from, 40)));
}

} // namespace tavrin::testing
