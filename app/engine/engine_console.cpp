/*
 * Joins tag, blank and text into one unquoted string for qDebug().
 */
#include "engine/engine_console.h"

#include <QDebug>

namespace tavrin::engineConsole {

void write(const char* tag, const QString& text) {
    qDebug().noquote() << QLatin1String(tag) + QLatin1Char(' ') + text;
}

} // namespace tavrin::engineConsole
