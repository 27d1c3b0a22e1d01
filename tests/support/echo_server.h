#pragma once

// A TCP server on its own thread, so that a test may block on its client sockets. An HTTP GET is
// answered with 200 and the body "peer=<client address> path=<path>"; other bytes are echoed; in silent
// mode connections are accepted and never answered.

#include <QHostAddress>
#include <QThread>

#include <atomic>
#include <memory>

#include <QSslConfiguration>

namespace tavrin::testing {

class EchoServer : public QThread {
public:
    enum Mode { Answer, Silent };
    // tls: when given, connections are TLS with that server configuration.
    explicit EchoServer(QHostAddress address = QHostAddress::LocalHost, quint16 port = 0, Mode mode = Answer,
                        const QSslConfiguration* tls = nullptr);
    ~EchoServer() override;

    quint16 port() const { return _port; }
    int connections() const { return _connections; }
    // The address of the last client, as the server saw it.
    QString lastPeer() const;

protected:
    void run() override;

private:
    QHostAddress _address;
    std::atomic<quint16> _port{0};
    quint16 _wanted;
    Mode _mode;
    std::unique_ptr<QSslConfiguration> _tls;
    std::atomic<int> _connections{0};
    mutable std::atomic<quint32> _lastPeer{0};
    std::atomic<bool> _ready{false};
};

} // namespace tavrin::testing
