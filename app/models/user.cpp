/*
 * Picks the object that holds the account and takes the id from it as text.
 */
#include "models/user.h"

#include "base/errors.h"

namespace tavrin {

User User::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError(QStringLiteral("user answer is not an object"));
    const Json* body = &json;
    // The choice is final: an empty "user" object fails the read even when the root has an id.
    if (const Json* user = json::find(json, "user"); user && user->is_object())
        body = user;
    else if (const Json* data = json::find(json, "data"); data && data->is_object())
        body = data;
    const Json* id = json::firstNonNull(*body, {"telegram_id", "telegramId", "id"});
    const QString text = id ? json::textForm(*id) : QString();
    if (text.trimmed().isEmpty())
        throw FormatError(QStringLiteral("Missing telegram_id"));
    return User(text);
}

} // namespace tavrin
