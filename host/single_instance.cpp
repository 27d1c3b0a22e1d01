#include "single_instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace tavrin::host {

namespace {

constexpr int kWakeWaitMs = 2000;

QString runtimeFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

} // namespace

SingleInstance::SingleInstance(QString name) : _name(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (_server)
        _server->close();
    if (_lock)
        _lock->unlock();
}

SingleInstance::Claim SingleInstance::claim() {
    const QString folder = runtimeFolder();
    if (!QDir().mkpath(folder))
        return Claim::Unprotected;
    _socketPath = folder + QLatin1Char('/') + _name;
    _lock = std::make_unique<QLockFile>(_socketPath + QStringLiteral(".lock"));
    // A lock whose process is gone is stale whatever its age; a live host keeps it however long it runs.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0))
        return Claim::First;
    if (_lock->error() != QLockFile::LockFailedError) {
        _lock.reset();
        return Claim::Unprotected;
    }
    _lock.reset();
    if (!wakeRunning())
        qWarning("single instance: the running host did not answer");
    return Claim::AlreadyRuns;
}

bool SingleInstance::listen() {
    if (!_lock)
        return false;
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket file left by a dead host can go.
    QLocalServer::removeServer(_socketPath);
    if (!_server->listen(_socketPath))
        return false;
    QObject::connect(_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = _server->nextPendingConnection()) {
            peer->disconnectFromServer();
            peer->deleteLater();
            if (_wake)
                _wake();
        }
    });
    return true;
}

bool SingleInstance::wakeRunning() const {
    // Blocking, but this process only ever starts and leaves: it has no window.
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    // One bound for the whole wake: a host that is busy ending must not hold this start up.
    const QDeadlineTimer deadline(kWakeWaitMs);
    QLocalSocket socket;
    socket.connectToServer(_socketPath);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    socket.waitForDisconnected(int(deadline.remainingTime()));
    return true;
}

} // namespace tavrin::host
