#pragma once

// Runs the POSIX service program in a temporary folder with the stand-in core, and talks to it raw.

#include "support/process_state.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <utility>

namespace tavrin::testing {

class ServiceFixture {
public:
    ServiceFixture();
    ~ServiceFixture();

    QString runDir() const { return _root.path() + "/run"; }
    QString installDir() const { return _root.path() + "/install"; }
    QString socketPath() const { return runDir() + "/tavrin_vpn_service.sock"; }
    QString configPath() const { return runDir() + "/core/tavrin_vpn_core.json"; }
    QString reportPath() const { return _root.path() + "/core-report.txt"; }

    // The environment the program runs with; change it before start().
    QProcessEnvironment& environment() { return _env; }

    // Starts the service in the foreground and waits until it answers; false when it did not.
    bool start();
    // Sends SIGTERM and waits for the exit code; -1 when it did not end.
    int stop();
    QProcess& process() { return _process; }

    // Runs the program with arguments to its end; the exit code, or -1.
    int runProgram(const QStringList& arguments);

    // One connection: writes data, reads until the peer closes or expected replies have arrived.
    QByteArray exchange(const QByteArray& data, int expectedLines = 1,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Connects, retrying while the service is between clients or busy; false after limit.
    bool connect(QLocalSocket& socket, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // A raw non-blocking connect: the descriptor, or minus errno (-EAGAIN when the service is busy).
    int rawConnect() const;
    // Occupies the service: one connection being served and one waiting, both silent. The descriptors.
    std::pair<int, int> occupy();
    // Waits until a connection succeeds; false after limit.
    bool waitUntilListening(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // The pid the stand-in core reported, 0 before it did.
    qint64 corePid() const;
    QString coreReport() const;

private:
    QTemporaryDir _root;
    QProcessEnvironment _env;
    QProcess _process;
};

QByteArray fileSha256(const QString& path);

} // namespace tavrin::testing
