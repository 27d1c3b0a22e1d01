#pragma once

// The document's inbounds. mixed: HTTP (plain and CONNECT) and SOCKS5 on one TCP port, with optional
// credentials. tun: the adapter is recorded as a marker file; inside the test internet only, the
// namespace's TCP connections are captured by an nftables redirect to a transparent listener, IPv6
// ones only when the adapter has an IPv6 address.

#include "src/stream.h"

#include <QHostAddress>
#include <QTcpServer>

namespace tavrin::core {

class TunnelCore;

class MixedInbound : public QObject {
    Q_OBJECT

public:
    using Users = QList<QPair<QString, QString>>;
    // fixedOutbound: every connection goes there, whatever the rules (the core's own downloads).
    MixedInbound(TunnelCore& core, QString tag, QHostAddress listen, quint16 port, Users users,
                 QString fixedOutbound = {});

    bool listen(QString* error);
    quint16 port() const { return _server.serverPort(); }
    void close() { _server.close(); }
    QString scope() const;

private:
    QCoro::Task<void> serve(std::unique_ptr<Stream> client);
    // Both leave client empty once it is handed to a relay.
    QCoro::Task<void> serveSocks(std::unique_ptr<Stream>& client);
    QCoro::Task<void> serveHttp(std::unique_ptr<Stream>& client);
    bool authorised(const QString& user, const QString& password) const;

    TunnelCore& _core;
    QString _tag;
    QHostAddress _listen;
    quint16 _port;
    Users _users;
    QString _fixedOutbound;
    QTcpServer _server;
};

// The file that stands for the TUN adapter while the core runs.
inline constexpr const char* kAdapterMarker = "tun-adapter.json";
inline constexpr const char* kAdapterName = "sing-tun Tunnel";

class TunInbound : public QObject {
    Q_OBJECT

public:
    TunInbound(TunnelCore& core, QString tag, QStringList addresses, bool autoRoute, bool strictRoute);
    ~TunInbound() override;

    bool start(QString* error);
    void stop();
    QString scope() const;

    // Whether this machine is the test internet, where capturing the namespace's traffic is allowed;
    // why: the reason when it is not. home, home6: the addresses unbound connections leave from (home6
    // empty when the namespace has no IPv6 one).
    static bool captureAllowed(QString* why, QString* home, QString* home6);

private:
    bool startCapture(const QString& home, const QString& home6, QString* error);
    bool hasIpv6Address() const;
    void acceptCaptured(QTcpServer& server, bool v6);
    QCoro::Task<void> serve(std::unique_ptr<Stream> client, QString host, quint16 port);

    TunnelCore& _core;
    QString _tag;
    QStringList _addresses;
    bool _autoRoute, _strictRoute;
    QTcpServer _transparent;
    QTcpServer _transparent6;
    bool _capturing = false;
    bool _capturing6 = false;
    bool _markerWritten = false;
};

} // namespace tavrin::core
