/*
 * Answers lookups from an override path guarded by a mutex, and from Qt's standard location while
 * that path is empty, so either call may come from different threads.
 */
#include "base/app_data.h"

#include <QStandardPaths>

#include <mutex>

namespace tavrin {

namespace {
std::mutex g_mutex;
QString g_override;
} // namespace

QString appDataDirectory() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_override.isEmpty())
            return g_override;
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void setAppDataDirectory(const QString& directory) {
    std::lock_guard lock(g_mutex);
    g_override = directory;
}

} // namespace tavrin
