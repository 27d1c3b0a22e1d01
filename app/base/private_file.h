#pragma once

// Whole-file writes for files that may hold personal data: readable and writable by the user only, and
// atomic, so a crash or a full disk leaves either the old content or the new, never half of it.

#include <QByteArray>
#include <QString>

namespace tavrin {

// Replaces the content of path with data (its folder is created when missing). Returns false and, when
// error is given, sets it to the reason on failure; the old content is then untouched.
bool writePrivateFile(const QString& path, const QByteArray& data, QString* error = nullptr);

} // namespace tavrin
