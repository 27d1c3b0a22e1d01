#pragma once

// One running host per user session: a lock file claims the session and a local socket beside it lets a
// second start wake the running window (the Windows program uses a named mutex and finds the window by
// its class and title).

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tavrin::host {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        First,       // this process runs the window
        AlreadyRuns, // another host holds the session; it was asked to surface its window
        Unprotected, // the claim could not be made at all; this process runs without the check
    };

    // name: the session-wide name (a file name, no path).
    explicit SingleInstance(QString name);
    ~SingleInstance() override;

    // Claims the session, or wakes the host that holds it. Needs no event loop.
    Claim claim();

    // Opens the wake socket of the host that holds the session; needs the application object.
    bool listen();

    // Called in the running host each time a later start asks for the window.
    void onWake(std::function<void()> wake) { _wake = std::move(wake); }

private:
    bool wakeRunning() const;

    QString _name;
    QString _socketPath; // in the user's runtime folder, beside the lock file
    std::unique_ptr<QLockFile> _lock;
    std::unique_ptr<QLocalServer> _server;
    std::function<void()> _wake;
};

} // namespace tavrin::host
