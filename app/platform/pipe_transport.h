#pragma once

// The core service's pipe as the application sees it: opening a connection (with the busy and
// not-found outcomes a named pipe has), waiting for the pipe to come free, one write and one read.
// On Windows it is a named pipe; elsewhere a Unix-domain socket that the stand-in service serves the same
// way (their names are in service_pipe/service_pipe.h). Opening checks that the server is the service
// itself (pipe_server_check.h), so a command never reaches a program that took its place.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

namespace tavrin {

class PipeConnection {
public:
    virtual ~PipeConnection() = default;
    // Writes data in one call; false when the write failed.
    virtual bool write(const QByteArray& data) = 0;
    // Reads once, at most maxBytes, waiting at most limit; empty when the server closed, failed or
    // stayed silent.
    virtual QByteArray readOnce(qsizetype maxBytes, std::chrono::milliseconds limit) = 0;
};

class PipeTransport {
public:
    enum class OpenError { None, Busy, NotFound, Other };
    struct OpenResult {
        std::unique_ptr<PipeConnection> connection; // set exactly when error is None
        OpenError error = OpenError::Other;
    };

    virtual ~PipeTransport() = default;
    // Blocking; a server that is not the service gives Other.
    virtual OpenResult open() = 0;
    // Blocks until the pipe may accept a client or limit has passed; returns at once when no pipe
    // exists at all.
    virtual void waitAvailable(std::chrono::milliseconds limit) = 0;
    // The blocking pause between two attempts.
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // A transport of its own on the same pipe, for a second thread (a transport is used by one thread
    // at a time).
    virtual std::shared_ptr<PipeTransport> clone() const = 0;
};

// The service program beside the running executable, in native form.
QString serviceProgramPath();

// The service's pipe. Here its socket is in the run folder that TAVRIN_SERVICE_RUN_DIR names (or the
// default one), the folder the service program uses.
std::shared_ptr<PipeTransport> makeServicePipeTransport();

// The stand-in's transport on the socket at path (tests). Not available on Windows.
std::shared_ptr<PipeTransport> makeLocalSocketTransport(const QString& path);

} // namespace tavrin
