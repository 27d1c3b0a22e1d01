#pragma once

// Where the tunnel runtime keeps its files: the core's copy and its cache, config.json, diag.log and the
// proxy backup. The user's "vpn" folder under the application data, unless the application runs
// elevated: then the administrators' folder (platform/administrators_folder.h), since an elevated core
// would read what any program of the user had planted in the user's folder, and an administrator's
// writes and deletions there can be led elsewhere by a link. Elevation is known only once its test has
// answered, so the folder is decided then, once for the process, and is empty until it is.

#include "base/one_shot_event.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

class RuntimeFolder {
public:
    using ElevationTest = std::function<QCoro::Task<bool>()>;
    static constexpr auto kTempFolderName = "temp";

    // userFolder: the "vpn" folder under the application data (userDefault() when empty).
    RuntimeFolder(QString userFolder, ElevationTest elevated);

    static QString userDefault();

    // Decides the folder: the first call runs the elevation test (an elevated process without its
    // folder gets none), every later one, also while that runs, waits for it. When elevated, the system
    // programs get TEMP and TMP in a folder of their own below it.
    QCoro::Task<void> resolve();
    bool resolved() const { return _elevated.has_value(); }
    bool elevated() const { return _elevated.value_or(false); }

    // The folder in use; empty before resolve() has ended and when an elevated process has no folder.
    const QString& path() const { return _path; }
    // The folder a run of the other kind uses, whose proxy backup this run restores and clears too.
    const QString& otherPath() const { return _other; }
    const QString& userFolder() const { return _user; }

private:
    QString _user;
    ElevationTest _test;
    std::optional<bool> _elevated;
    bool _resolving = false;
    OneShotEvent _decided;
    QString _path;
    QString _other;
};

} // namespace tavrin
