#include "support/delaying_relay.h"

#include "support/test_internet.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <memory>

namespace tavrin::testing {

namespace {

// One direction: chunks leave in order, each oneWay after it arrived.
class DelayLine final : public QObject {
public:
    DelayLine(QTcpSocket* to, std::chrono::milliseconds oneWay, QObject* parent)
        : QObject(parent), _to(to), _oneWay(oneWay) {
        _clock.start();
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        connect(&_timer, &QTimer::timeout, this, [this] { release(); });
    }
    void push(QByteArray chunk) {
        _queue.push_back({_clock.elapsed() + _oneWay.count(), std::move(chunk)});
        if (connected && !_timer.isActive())
            arm();
    }
    // What to do once everything pushed so far has left (the sender closed).
    void thenClose() {
        _closeWhenEmpty = true;
        if (_queue.empty())
            _to->disconnectFromHost();
    }
    bool connected = false;
    void release() {
        if (!connected)
            return; // released once the far side is connected
        while (connected && !_queue.empty() && _queue.front().due <= _clock.elapsed()) {
            _to->write(_queue.front().data);
            _queue.pop_front();
        }
        if (_queue.empty() && _closeWhenEmpty)
            _to->disconnectFromHost();
        else if (!_queue.empty())
            arm();
    }

private:
    void arm() { _timer.start(int(std::max<qint64>(_queue.front().due - _clock.elapsed(), 0))); }
    struct Chunk {
        qint64 due;
        QByteArray data;
    };
    QTcpSocket* _to;
    std::chrono::milliseconds _oneWay;
    QElapsedTimer _clock;
    QTimer _timer;
    std::deque<Chunk> _queue;
    bool _closeWhenEmpty = false;
};

} // namespace

DelayingRelay::DelayingRelay(const QHostAddress& address, quint16 port, const QHostAddress& target,
                             quint16 targetPort, std::chrono::milliseconds oneWay)
    : _target(target), _targetPort(targetPort), _oneWay(oneWay) {
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
        while (QTcpSocket* client = _server.nextPendingConnection())
            carry(client);
    });
    InternetSide there;
    _server.listen(address, port);
}

void DelayingRelay::carry(QTcpSocket* client) {
    auto* upstream = new QTcpSocket(client);
    // A relay leaves from its own address, as a node does (the home address's traffic is what a TUN
    // core captures).
    {
        InternetSide there;
        upstream->bind(_server.serverAddress(), 0);
    }
    auto* up = new DelayLine(upstream, _oneWay, client);
    auto* down = new DelayLine(client, _oneWay, client);
    down->connected = true;
    QObject::connect(client, &QIODevice::readyRead, client, [client, up] { up->push(client->readAll()); });
    QObject::connect(upstream, &QIODevice::readyRead, client,
                     [upstream, down] { down->push(upstream->readAll()); });
    QObject::connect(upstream, &QAbstractSocket::connected, client, [up] {
        up->connected = true;
        up->release();
    });
    QObject::connect(upstream, &QAbstractSocket::disconnected, client, [down] { down->thenClose(); });
    QObject::connect(upstream, &QAbstractSocket::errorOccurred, client, [down] { down->thenClose(); });
    QObject::connect(client, &QAbstractSocket::disconnected, client, [client, up] {
        up->thenClose();
        client->deleteLater();
    });
    // The far host's answer to the connection itself takes a round trip.
    QTimer::singleShot(2 * _oneWay, client,
                       [this, upstream] { upstream->connectToHost(_target, _targetPort); });
}

} // namespace tavrin::testing
