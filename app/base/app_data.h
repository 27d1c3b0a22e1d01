#pragma once

// The per-user application-data directory that holds the preferences and the diagnostic log.

#include <QString>

namespace tavrin {

// The directory in use: the one set with setAppDataDirectory, else the platform's per-user location
// for application data. It is not created here.
QString appDataDirectory();

// Makes every later lookup answer directory (tests point it at a temporary folder); an empty text
// restores the platform's location.
void setAppDataDirectory(const QString& directory);

} // namespace tavrin
