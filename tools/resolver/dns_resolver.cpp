/*
 * Answers DNS queries over UDP and TCP from a fixed table of names, and keeps a list of what was
 * asked. Both transports pass each message to DnsResolver::answer, which has answerQuery build the
 * reply and then stores the query and tells the observer. Only the framing differs: TCP messages
 * carry a length in front, and one connection can hold several. Names are stored in lower case by
 * readHostsFile and looked up the same way.
 */
#include "dns_resolver.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <memory>

namespace tavrin::resolver {

namespace {

constexpr int kHeader = 12;
constexpr quint16 kTypeA = 1;
constexpr quint16 kTypeAaaa = 28;
constexpr quint16 kClassIn = 1;
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeRefused = 5;
constexpr quint32 kTtl = 60;
// A TCP client that sends more than this without a whole message is not a resolver's client.
constexpr qsizetype kMaxTcpBuffer = qsizetype{64} * 1024;

// Reads big-endian, so bytes 0x01 0x2c give 300. The casts to quint8 stop a signed char from
// spreading its sign bit. The caller must make sure that at + 1 is within the data.
quint16 read16(const QByteArray& data, qsizetype at) {
    return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

void put16(QByteArray& out, quint16 value) {
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
}

void put32(QByteArray& out, quint32 value) {
    put16(out, quint16(value >> 16));
    put16(out, quint16(value & 0xffff));
}

QString peerText(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : address.toString();
}

// The question's name from at, in plain labels (a query carries no compression); the offset after it.
std::optional<qsizetype> readName(const QByteArray& data, qsizetype at, QString* name) {
    QStringList labels;
    while (at < data.size()) {
        const int length = quint8(data[at]);
        ++at;
        // The zero byte ends the name. For "www" at offset 12, the length, three letters and the
        // zero take five bytes, and 17 is returned.
        if (length == 0) {
            *name = labels.join(u'.');
            return at;
        }
        // Labels hold at most 63 bytes. Compression pointers start at 192, so this test rejects
        // them as well as labels running past the end.
        if (length > 63 || at + length > data.size())
            return std::nullopt;
        labels << QString::fromLatin1(data.mid(at, length));
        at += length;
    }
    // The data ended before the closing zero byte.
    return std::nullopt;
}

QString typeName(quint16 type) {
    if (type == kTypeA)
        return QStringLiteral("A");
    if (type == kTypeAaaa)
        return QStringLiteral("AAAA");
    return QString::number(type);
}

QByteArray header(const QByteArray& query, int rcode, quint16 questions, quint16 answers) {
    QByteArray out;
    // The client matches a reply to its query by this id, so it is copied unchanged.
    out.append(query.left(2));
    // QR, the query's opcode and RD, RA, the code.
    const quint16 flags = read16(query, 2);
    // A plain query with flags 0x0100 gets 0x8180 on success and 0x8185 when refused.
    put16(out, quint16(0x8000 | (flags & 0x7900) | 0x0080 | rcode));
    put16(out, questions);
    put16(out, answers);
    // The authority and additional counts are zero: such records in the query are not echoed.
    put16(out, 0);
    put16(out, 0);
    return out;
}

} // namespace

// Absent only when the file cannot be opened; a file without usable lines gives an empty table.
// Lines with no valid address or no name are skipped.
std::optional<NameTable> readHostsFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    NameTable names;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).section(u'#', 0, 0).trimmed();
        const QStringList fields = line.split(space, Qt::SkipEmptyParts);
        // value(0) gives an empty string for a blank line, hence a null address, where indexing
        // would be out of range.
        const QHostAddress address(fields.value(0));
        if (fields.size() < 2 || address.isNull())
            continue;
        // Each further field is another name for the address. Repeated names collect addresses
        // over several lines, so one name can have both IPv4 and IPv6.
        for (qsizetype i = 1; i < fields.size(); ++i)
            names[fields[i].toLower()].append(address);
    }
    return names;
}

// Returns nothing only for a message shorter than the header, which has no complete header to
// answer. Any other message gets a reply, and query is filled in to match it.
std::optional<QByteArray> answerQuery(const QByteArray& message, const NameTable& names, DnsQuery* query) {
    if (message.size() < kHeader)
        return std::nullopt;
    QString name;
    // Exactly one question is accepted; another count is treated like an unreadable name.
    const std::optional<qsizetype> end =
        read16(message, 4) == 1 ? readName(message, kHeader, &name) : std::nullopt;
    // The 4 bytes after the name are type and class, which must be present before they are read.
    if (!end || *end + 4 > message.size()) {
        query->answer = QStringLiteral("FORMERR");
        return header(message, kRcodeFormErr, 0, 0);
    }
    const quint16 type = read16(message, *end);
    const quint16 klass = read16(message, *end + 2);
    query->name = name;
    query->type = typeName(type);
    const auto known = names.constFind(name.toLower());
    if (known == names.constEnd()) {
        query->answer = QStringLiteral("REFUSED");
        // The question is copied byte for byte, keeping the client's upper and lower case,
        // although the lookup ignores it.
        return header(message, kRcodeRefused, 1, 0) + message.mid(kHeader, *end + 4 - kHeader);
    }
    QByteArray records;
    quint16 count = 0;
    // Only addresses of the asked family are added. An AAAA query for a name with just IPv4
    // addresses therefore ends as NOERROR with no answers, which says the name exists without that
    // type.
    for (const QHostAddress& address : *known) {
        const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
        if (klass != kClassIn || type != (v4 ? kTypeA : kTypeAaaa))
            continue;
        // The two top bits mark a pointer and the rest is offset 12, where the question starts
        // right after the header.
        put16(records, 0xc00c); // the question's name
        put16(records, type);
        put16(records, kClassIn);
        put32(records, kTtl);
        if (v4) {
            put16(records, 4);
            put32(records, address.toIPv4Address());
        } else {
            put16(records, 16);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            records.append(reinterpret_cast<const char*>(bytes.c), 16);
        }
        query->addresses << address.toString();
        ++count;
    }
    query->answer = QStringLiteral("NOERROR");
    return header(message, 0, 1, count) + message.mid(kHeader, *end + 4 - kHeader) + records;
}

DnsResolver::DnsResolver(NameTable names, QObject* parent) : QObject(parent), _names(std::move(names)) {}

DnsResolver::~DnsResolver() = default;

// Both sockets must be bound before any signal is connected, so a failure on either leaves nothing
// being served.
bool DnsResolver::listen(const QHostAddress& address, quint16 port, QString* error) {
    _udp = new QUdpSocket(this);
    if (!_udp->bind(address, port)) {
        *error = QStringLiteral("UDP %1:%2: %3").arg(address.toString()).arg(port).arg(_udp->errorString());
        return false;
    }
    _tcp = new QTcpServer(this);
    if (!_tcp->listen(address, port)) {
        *error = QStringLiteral("TCP %1:%2: %3").arg(address.toString()).arg(port).arg(_tcp->errorString());
        return false;
    }
    connect(_udp, &QUdpSocket::readyRead, this, &DnsResolver::readDatagrams);
    connect(_tcp, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket* socket = _tcp->nextPendingConnection())
            serveTcp(socket);
    });
    return true;
}

QList<DnsQuery> DnsResolver::queriesFor(const QString& name) const {
    QList<DnsQuery> found;
    for (const DnsQuery& query : _queries)
        if (query.name.compare(name, Qt::CaseInsensitive) == 0)
            found << query;
    return found;
}

// Malformed queries are recorded too, as FORMERR with an empty name; a message too short for a
// reply leaves no trace. The query is stored before the observer runs, so the observer already
// finds it in the list.
std::optional<QByteArray> DnsResolver::answer(const QByteArray& message, const QHostAddress& peer,
                                              const char* transport) {
    DnsQuery query;
    query.peer = peerText(peer);
    query.transport = QLatin1String(transport);
    std::optional<QByteArray> reply = answerQuery(message, _names, &query);
    if (!reply)
        return std::nullopt;
    _queries << query;
    if (_observer)
        _observer(query);
    return reply;
}

void DnsResolver::readDatagrams() {
    // Reads until nothing is waiting, because one readyRead may cover several datagrams.
    while (_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _udp->receiveDatagram();
        if (auto reply = answer(datagram.data(), datagram.senderAddress(), "udp"))
            _udp->writeDatagram(*reply, datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void DnsResolver::serveTcp(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Holds bytes between reads, one buffer per connection; the handler's capture keeps it alive.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QIODevice::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // Each message has its length in front; a connection may carry several.
        while (buffer->size() >= 2) {
            const qsizetype length = read16(*buffer, 0);
            // An incomplete message waits for the next read: a length of 29 needs 31 bytes in the
            // buffer.
            if (buffer->size() < 2 + length)
                break;
            const QByteArray message = buffer->mid(2, length);
            buffer->remove(0, 2 + length);
            std::optional<QByteArray> reply = answer(message, socket->peerAddress(), "tcp");
            if (!reply) {
                // Without a reply the connection is cut, and any messages still in the buffer go
                // unanswered.
                socket->abort();
                return;
            }
            QByteArray framed;
            // Replies need the same two-byte length in front as the queries.
            put16(framed, quint16(reply->size()));
            socket->write(framed + *reply);
        }
        if (buffer->size() > kMaxTcpBuffer)
            socket->abort();
    });
}

} // namespace tavrin::resolver
