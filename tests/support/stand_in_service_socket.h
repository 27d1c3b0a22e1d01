#pragma once

// A stand-in of the core service's socket in the test's own process, for timing the client against
// it: every connection is served on a thread of its own, its one command line answered after a delay
// with what replies gives (no reply at all, until the server goes, for none).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavrin::testing {

class StandInServiceSocket {
public:
    using Replies = std::function<std::optional<QByteArray>(const QString& line)>;

    StandInServiceSocket(const QString& path, std::chrono::milliseconds delay, Replies replies);
    // Ends every connection, answered or not, and waits for their threads.
    ~StandInServiceSocket();
    StandInServiceSocket(const StandInServiceSocket&) = delete;
    StandInServiceSocket& operator=(const StandInServiceSocket&) = delete;

    bool listening() const { return _listening; }
    // The first word of every command received, in order.
    QStringList commands();
    // The most calls served at the same time: a call counts from its connection until its reply goes.
    int mostAtOnce() const { return _mostAtOnce; }

private:
    void acceptLoop();
    void serve(int fd);

    std::chrono::milliseconds _delay;
    Replies _replies;
    int _listener = -1;
    bool _listening = false;
    std::atomic<bool> _stopping = false;
    std::thread _acceptor;
    std::mutex _mutex;
    std::vector<int> _open;
    std::vector<std::thread> _served;
    QStringList _commands;
    std::atomic<int> _atOnce = 0;
    std::atomic<int> _mostAtOnce = 0;
};

} // namespace tavrin::testing
