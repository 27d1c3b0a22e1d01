#pragma once

// The signed-in account: its id as the API gives it (a decimal number as text).

#include "base/json.h"

#include <QString>

namespace tavrin {

class User {
public:
    explicit User(QString telegramId) : _telegramId(std::move(telegramId)) {}

    const QString& telegramId() const { return _telegramId; }

    // Reads a user answer: its "user" object, else its "data" object, else the object itself; the id is
    // the first non-null of telegram_id, telegramId, id in its text form. Raises FormatError "Missing
    // telegram_id" when that is blank, TypeError when json is not an object.
    static User fromJson(const Json& json);

    bool operator==(const User&) const = default;

private:
    QString _telegramId;
};

} // namespace tavrin
