/*
 * Yields a copy of the core program whose SHA-256 matches the expected digest, together with the
 * handle that guards it. The first success in a process sets a shared flag; later calls then only
 * check the existing copy through a fresh hold, and go back to the bundled program if that fails.
 * prepareUnchecked() does the work and may throw, prepareHeld() turns exceptions into a log line
 * and an absent result, and prepare() and prepareOn() build on that.
 */
#include "runtime/core_asset.h"

#include "base/blocking_worker.h"
#include "core_digest.h"
#include "platform/core_program.h"
#include "platform/locked_file.h"
#include "runtime/core_launch.h"
#include "runtime/runtime_session_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <stdexcept>

namespace tavrin {

CoreAsset::CoreAsset(RuntimeLogLine log, Options options)
    : _log(std::move(log)), _options(std::move(options)) {
    if (_options.bundledProgram.isEmpty())
        _options.bundledProgram = bundledCoreProgram();
    // This can still be empty when the build has no digest; the length tests further down then
    // refuse every program.
    if (_options.expectedDigest.isEmpty())
        _options.expectedDigest = builtInDigest();
}

CoreAsset::CoreAsset(RuntimeLogLine log) : CoreAsset(std::move(log), Options{}) {}

QString CoreAsset::builtInDigest() {
    return QStringLiteral(TAVRIN_CORE_SHA256);
}

// toHex() writes lower-case digits and the comparison with the expected digest is case-sensitive,
// so an expected digest in upper case would not match.
QString CoreAsset::digestOf(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> CoreAsset::fileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

std::atomic<bool>& CoreAsset::processVerified() {
    // Atomic because instances on a worker and on the caller's thread share it.
    static std::atomic<bool> verified = false;
    return verified;
}

std::atomic<int>& CoreAsset::copyDigestReads() {
    static std::atomic<int> reads = 0;
    return reads;
}

QString CoreAsset::target() const {
    return QDir(_options.runtimeDir).filePath(coreProgramFileName());
}

void CoreAsset::log(const QString& text) const {
    if (_log)
        _log(text);
}

bool CoreAsset::verifyBeforeLaunch(const QString& program) const {
    return holdVerified(program) != nullptr;
}

std::shared_ptr<LockedFile> CoreAsset::holdVerified(const QString& program) const {
    // An empty expectation would accept anything: a build without a digest runs no core.
    if (_options.expectedDigest.size() != 64)
        return nullptr;
    std::shared_ptr<LockedFile> held = LockedFile::open(program);
    if (!held)
        return nullptr;
    // Counted before the comparison, so a copy that fails the check is counted as well.
    ++copyDigestReads();
    if (held->sha256Hex() != _options.expectedDigest)
        return nullptr;
    return held;
}

QCoro::Task<std::optional<CoreAsset::Prepared>> CoreAsset::prepareOn(BlockingWorker& worker) const {
    struct Outcome {
        std::optional<Prepared> prepared;
        QStringList lines;
    };
    // A copy of this asset on the worker, whose lines are collected instead of logged there.
    const Options options = _options;
    // Named, as is the task: GCC 12 may destroy a temporary of a co_await's expression twice.
    std::function<Outcome()> job = [options] {
        Outcome out;
        CoreAsset asset([&out](const QString& line) { out.lines << line; }, options);
        out.prepared = asset.prepareHeld();
        return out;
    };
    QCoro::Task<Outcome> preparing = worker.run(std::move(job));
    Outcome outcome = co_await std::move(preparing);
    // Uses this object after the wait, so the asset must outlive the task.
    for (const QString& line : outcome.lines)
        log(line);
    co_return std::move(outcome.prepared);
}

std::optional<CoreAsset::Prepared> CoreAsset::prepareHeld() {
    try {
        return prepareUnchecked();
    } catch (const std::exception& error) {
        log(QStringLiteral("core_asset_error=") + RuntimeSessionLog::safeError(error));
        return std::nullopt;
    }
}

// The hold ends when this returns, so the path alone proves nothing later; a launch needs
// holdVerified() again.
std::optional<QString> CoreAsset::prepare() {
    const std::optional<Prepared> prepared = prepareHeld();
    return prepared ? std::optional<QString>(prepared->program) : std::nullopt;
}

std::optional<CoreAsset::Prepared> CoreAsset::prepareUnchecked() {
    ensureRuntimeFolder(_options.runtimeDir);
    const QString copy = target();
    // Tested before the short path below, so a missing bundled program fails the call even when a
    // good copy exists.
    if (!QFileInfo::exists(_options.bundledProgram)) {
        log(QStringLiteral("core_bundled_file_missing=true"));
        return std::nullopt;
    }
    std::shared_ptr<LockedFile> held;
    bool copyChecked = false;
    if (processVerified() && QFileInfo::exists(copy)) {
        held = holdVerified(copy);
        // Remembers that this copy was already read, so a failed one is not hashed again further
        // down: held stays null, the second check is skipped and the copy is rewritten.
        copyChecked = true;
        if (held) {
            log(QStringLiteral("core_integrity_check=cached"));
            return Prepared{copy, std::move(held)};
        }
    }

    QFile source(_options.bundledProgram);
    if (!source.open(QIODevice::ReadOnly))
        throw std::runtime_error("bundled core cannot be read");
    const QByteArray bytes = source.readAll();
    // readAll() returns what it got before an error, so without this test a failed read would be
    // logged as a wrong digest.
    if (source.error() != QFileDevice::NoError)
        throw std::runtime_error("bundled core cannot be read");
    if (_options.expectedDigest.size() != 64 || digestOf(bytes) != _options.expectedDigest) {
        log(QStringLiteral("core_integrity_check=false"));
        return std::nullopt;
    }

    // Reached with an unread copy, for example one left by an earlier run; when its digest matches
    // it is kept and nothing is written.
    if (!copyChecked && QFileInfo::exists(copy))
        held = holdVerified(copy);
    if (!held) {
        // Exactly the bytes that were hashed, swapped in whole, then checked again through the hold:
        // the folder is user-writable.
        QSaveFile out(copy);
        if (!out.open(QIODevice::WriteOnly))
            throw std::runtime_error("core copy cannot be written");
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (out.write(bytes) != bytes.size()) {
            out.cancelWriting();
            throw std::runtime_error("core copy cannot be written");
        }
        if (!out.commit())
            throw std::runtime_error("core copy cannot be written");
        held = holdVerified(copy);
        // The file was replaced or altered between the commit and the hold, or could not be
        // opened, so it is not handed out.
        if (!held)
            throw std::runtime_error("core copy changed after it was written");
    }
    // Set only once a matching copy is held, which lets later calls in this process skip reading
    // and hashing the bundled program.
    processVerified() = true;
    log(QStringLiteral("core_integrity_check=true"));
    return Prepared{copy, std::move(held)};
}

} // namespace tavrin
