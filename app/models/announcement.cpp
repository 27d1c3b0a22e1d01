/*
 * Builds an announcement from a JSON object, reading the text fields before the id is checked, so
 * a text of the wrong type raises TypeError even where the id alone would have made the result
 * absent.
 */
#include "models/announcement.h"

#include "base/errors.h"

namespace tavrin {

namespace {

QString trimmedString(const Json& json, std::string_view key) {
    const Json* value = json::find(json, key);
    if (!value)
        return QString();
    if (!value->is_string())
        throw TypeError(QStringLiteral("announcement %1 is not a string")
                            .arg(QLatin1String(key.data(), qsizetype(key.size()))));
    return json::toQString(value->get<std::string>()).trimmed();
}

} // namespace

std::optional<Announcement> Announcement::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError(QStringLiteral("announcement is not an object"));
    Announcement announcement;
    announcement.title = trimmedString(json, "title");
    announcement.body = trimmedString(json, "body");
    // A url of spaces only is empty after trimming and stays absent.
    if (QString url = trimmedString(json, "url"); !url.isEmpty())
        announcement.url = url;
    const Json* id = json::find(json, "id");
    // Either text alone is enough, but one of spaces only does not count.
    if (!id || !id->is_number_integer() || (announcement.title.isEmpty() && announcement.body.isEmpty()))
        return std::nullopt;
    announcement.id = *json::intValue(id);
    return announcement;
}

} // namespace tavrin
