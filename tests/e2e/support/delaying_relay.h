#pragma once

// A TCP relay that makes a host seem far away: it listens on an address of the internet side and
// carries every connection to the real host, holding each chunk for a one-way delay in both
// directions (the kernel's packet-delay module is not available here). A connection to the far host
// costs one round trip before its first byte, as a real one would. It connects to the host from its own
// address.

#include <QHostAddress>
#include <QTcpServer>

#include <chrono>

namespace tavrin::testing {

class DelayingRelay {
public:
    DelayingRelay(const QHostAddress& address, quint16 port, const QHostAddress& target, quint16 targetPort,
                  std::chrono::milliseconds oneWay);
    bool listening() const { return _server.isListening(); }

private:
    void carry(class QTcpSocket* client);

    QTcpServer _server;
    QHostAddress _target;
    quint16 _targetPort;
    std::chrono::milliseconds _oneWay;
};

} // namespace tavrin::testing
