#pragma once

// The verified copy of the tunnel core in the runtime folder. The bundled program is read once, its
// bytes hashed, and exactly those bytes written as the copy, so what was checked is what runs; the
// copy is user-writable, so before every launch it is opened with writes denied, checked through that
// handle and held until the process has started. A real core is tens of MB: the hashing and copying
// run on a worker, never on the event loop.

#include "runtime/runtime_log_line.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace tavrin {

class BlockingWorker;
class LockedFile;

class CoreAsset {
public:
    struct Options {
        QString runtimeDir;     // the runtime folder; none while empty (nothing is copied then)
        QString bundledProgram; // the core beside the host executable when empty
        QString expectedDigest; // the build's digest when empty
    };

    CoreAsset(RuntimeLogLine log, Options options);
    explicit CoreAsset(RuntimeLogLine log = {});

    // The build's SHA-256 of the shipped core, 64 lower-case hex digits (empty when the build has none).
    static QString builtInDigest();
    static QString digestOf(const QByteArray& bytes);
    // SHA-256 of a file's content, absent when it cannot be read.
    static std::optional<QString> fileDigest(const QString& path);

    // The verified copy and the handle it was checked through, held with writes denied: as long as
    // it is held, launching the copy needs no second digest.
    struct Prepared {
        QString program;
        std::shared_ptr<LockedFile> held;
    };

    // The verified copy, or absent when the bundled core is missing, has another digest, or the copy
    // cannot be made. Logged as "core_bundled_file_missing=true", "core_integrity_check=<cached|true|
    // false>" or "core_asset_error=<kind>". The copy's digest is read once, through the held handle.
    // Blocking.
    std::optional<Prepared> prepareHeld();
    // prepareHeld() without keeping the hold. Blocking.
    std::optional<QString> prepare();
    // prepareHeld() on worker; its lines are logged on the caller's thread once it is done.
    QCoro::Task<std::optional<Prepared>> prepareOn(BlockingWorker& worker) const;
    // The copy still has the built-in digest (checked right before each launch). Blocking.
    bool verifyBeforeLaunch(const QString& program) const;
    // program opened with writes denied and checked through that handle; absent when it cannot be
    // opened or its digest is not the built-in one. Hold it until the process has started. Blocking.
    std::shared_ptr<LockedFile> holdVerified(const QString& program) const;

    QString target() const;
    void setRuntimeDir(QString runtimeDir) { _options.runtimeDir = std::move(runtimeDir); }
    // One flag for the whole process: the copy passed the check in this run.
    static std::atomic<bool>& processVerified();
    // Digests of a held copy read in this process (a real core is tens of MB; a start reads one).
    static std::atomic<int>& copyDigestReads();

private:
    std::optional<Prepared> prepareUnchecked();
    void log(const QString& text) const;

    RuntimeLogLine _log;
    Options _options;
};

} // namespace tavrin
