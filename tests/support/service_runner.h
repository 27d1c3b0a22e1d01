#pragma once

// Runs the POSIX service program in a temporary folder with a given core, admitting this test program
// as the application, and talks to it raw. The service tests run it with a stand-in core, the backend's
// whole-road test with the stand-in tunnel core.

#include <QByteArray>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <vector>

namespace tavrin::testing {

class ServiceRunner {
public:
    // program: the service executable; core: the core executable it may start (its digest is given).
    ServiceRunner(const QString& program, const QString& core);
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    QString root() const { return _root.path(); }
    QString runDir() const { return root() + "/run"; }
    QString installDir() const { return root() + "/install"; }
    QString socketPath() const;
    QString configPath() const { return runDir() + "/core/tavrin_vpn_core.json"; }

    // The environment the program runs with; change it before start().
    QProcessEnvironment& environment() { return _env; }

    // Starts the service in the foreground and waits until it answers; false when it did not.
    bool start();
    // Sends SIGTERM and waits for the exit code; -1 when it did not end.
    int stop();
    QProcess& process() { return _process; }

    // Runs another service executable from now on (a copy placed elsewhere).
    void setProgram(const QString& program);
    // Runs the program with arguments to its end; the exit code, or -1.
    int runProgram(const QStringList& arguments);

    // One connection: writes data, reads until the peer closes or expected replies have arrived.
    QByteArray exchange(const QByteArray& data, int expectedLines = 1,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Connects, retrying while the service is between clients or busy; false after limit.
    bool connect(QLocalSocket& socket, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // A raw non-blocking connect: the descriptor, or minus errno (-EAGAIN when the service is busy).
    int rawConnect() const;
    // Occupies the service with silent connections until a further one finds it busy: those being
    // served and those waiting in its queue. The descriptors.
    std::vector<int> occupy();
    // Waits until a connection succeeds; false after limit.
    bool waitUntilListening(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    QString _program;
    QTemporaryDir _root;
    QProcessEnvironment _env;
    QProcess _process;
};

QByteArray fileSha256(const QString& path);

} // namespace tavrin::testing
