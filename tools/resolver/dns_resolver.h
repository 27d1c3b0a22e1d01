#pragma once

// A public DNS resolver as the test internet has it: UDP and TCP (RFC 1035 framing) on one address,
// answering A and AAAA queries for the names of its table, an empty answer for other types of a known
// name, and REFUSED for every other name at once. Every query is kept with the address it came from,
// so a test tells a lookup that came through a node (the node's exit) from one made at home.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace tavrin::resolver {

// Names (lower case, no final dot) and their addresses.
using NameTable = QHash<QString, QList<QHostAddress>>;

// The names of a file in the /etc/hosts form; absent when it cannot be read.
std::optional<NameTable> readHostsFile(const QString& path);

struct DnsQuery {
    QString peer;      // the asking address, an IPv4-mapped one written as IPv4
    QString transport; // "udp" or "tcp"
    QString name;      // as asked, without the final dot
    QString type;      // "A", "AAAA", else the type's number
    QString answer;    // "NOERROR" or "REFUSED"
    QStringList addresses;
};

// The answer to one DNS message against names, or absent for a message too short to answer.
std::optional<QByteArray> answerQuery(const QByteArray& message, const NameTable& names, DnsQuery* query);

class DnsResolver final : public QObject {
public:
    explicit DnsResolver(NameTable names, QObject* parent = nullptr);
    ~DnsResolver() override;

    // Listens for UDP and TCP on address:port. False with error set on failure.
    bool listen(const QHostAddress& address, quint16 port, QString* error);

    void setNames(NameTable names) { _names = std::move(names); }
    const QList<DnsQuery>& queries() const { return _queries; }
    // The queries for name (any letter case), oldest first.
    QList<DnsQuery> queriesFor(const QString& name) const;
    void clearQueries() { _queries.clear(); }

    // Called with each query once it is answered.
    void setObserver(std::function<void(const DnsQuery&)> observer) { _observer = std::move(observer); }

private:
    void readDatagrams();
    void serveTcp(QTcpSocket* socket);
    std::optional<QByteArray> answer(const QByteArray& message, const QHostAddress& peer,
                                     const char* transport);

    NameTable _names;
    QUdpSocket* _udp = nullptr;
    QTcpServer* _tcp = nullptr;
    QList<DnsQuery> _queries;
    std::function<void(const DnsQuery&)> _observer;
};

} // namespace tavrin::resolver
