#pragma once

// The tunnel runtime's own log of a session: diag.log in the runtime folder, one header line per
// session, and an in-memory ring of the last lines. Every step of a start, stop, probe and exit and
// every output line of the core is written here; nothing reads it back. Each line is masked first, and
// errors are logged by their kind only, never by their message.
//
// All writes happen on the event loop and are synchronous, so lines are in the order of the calls. No
// failure of the log reaches its caller: an unopened file means ring only.

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace tavrin {

class RuntimeSessionLog {
public:
    static constexpr int kRingLimit = 120;
    static constexpr auto kFileName = "diag.log";

    // runtimeFolder: the runtime folder (created on opening); empty until it is known.
    explicit RuntimeSessionLog(QString runtimeFolder, const Clock& clock = systemClock());

    // The folder the file is opened in from now on (the next opening).
    void setFolder(QString runtimeFolder) { _folder = std::move(runtimeFolder); }

    // Masks text, stamps it and appends it to the ring and, once opened, to the file.
    void log(const QString& text);
    // One output line of the core: masked, then written as "core=" + line (and masked once more).
    void logCoreLine(const QString& line);

    // Opens the file once (creating the folder) and writes the session header; every later call
    // until a reset finds it done. A failure leaves the log in the ring only.
    QCoro::Task<void> ensureDiagFile();

    // Clears the ring, forgets the file and its opening, and records the reset in the new ring only.
    void reset();

    const QStringList& lines() const { return _logLines; }
    bool fileOpen() const { return _diagFile != nullptr; }
    QString filePath() const;

    // The masking every line passes: share links, the user information of addresses, UUIDs, REALITY
    // public keys, credential pairs, quoted secrets, bearer tokens and long opaque runs become
    // "[MASKED]"; line breaks become one blank. A text over masking::kMaxLineChars is cut first and
    // ends in "[CUT]".
    static QString sanitize(const QString& text);
    // The error's type name, at most 80 characters; never its message.
    static QString safeError(std::exception_ptr error);
    static QString safeError(const std::exception& error);
    // The protocol label of a share link for the start log ("HY2", "VLESS Reality", "Trojan WS"...),
    // absent for a link of no known scheme.
    static std::optional<QString> protocolFromLink(const QString& link);

private:
    QString stamp() const;

    QString _folder;
    const Clock& _clock;
    QStringList _logLines;
    std::unique_ptr<QFile> _diagFile;
    bool _diagReady = false; // the opening was attempted (successfully or not) since the last reset
};

} // namespace tavrin
