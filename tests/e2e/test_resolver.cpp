// The public resolver of the test internet: over UDP and TCP it answers the names of its table,
// refuses every other name at once, and keeps each query with the address it came from, in-process
// and as the program that the system's own lookups (resolv.conf) reach.

#include "dns_resolver.h"
#include "support/test_internet.h"

#include <QDnsLookup>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin::testing;
using namespace tavrin::resolver;

namespace {

const QHostAddress kResolverAddress{QString(plan::kResolver)};

// A query for name of type (1: A, 28: AAAA) with id.
QByteArray queryMessage(quint16 id, const QString& name, quint16 type) {
    QByteArray out;
    auto put16 = [&out](quint16 value) {
        out.append(char(value >> 8));
        out.append(char(value & 0xff));
    };
    put16(id);
    put16(0x0100); // recursion desired
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    for (const QString& label : name.split(u'.')) {
        out.append(char(label.size()));
        out.append(label.toLatin1());
    }
    out.append('\0');
    put16(type);
    put16(1);
    return out;
}

struct Looked {
    bool finished = false;
    QDnsLookup::Error error = QDnsLookup::NoError;
    QStringList addresses;
};

// A lookup over UDP straight to the resolver.
Looked lookUp(const QString& name, QDnsLookup::Type type = QDnsLookup::A) {
    QDnsLookup lookup(type, name, kResolverAddress);
    lookup.lookup();
    Looked looked;
    looked.finished = QTest::qWaitFor([&] { return lookup.isFinished(); }, 10000);
    looked.error = lookup.error();
    for (const QDnsHostAddressRecord& record : lookup.hostAddressRecords())
        looked.addresses << record.value().toString();
    return looked;
}

NameTable table() {
    return {{QStringLiteral("api.tavrin.test"), {QHostAddress(QString(plan::kApi))}},
            {QStringLiteral("trace.tavrin.test"),
             {QHostAddress(QString(plan::kTrace)), QHostAddress(QString(plan::kTrace6))}}};
}

} // namespace

class ResolverTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TAVRIN_REQUIRE_TEST_INTERNET(); }

    void answersOverUdp_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("answer");
        QTest::newRow("a name of the table")
            << "api.tavrin.test" << int(QDnsLookup::A) << QStringList{plan::kApi} << "NOERROR";
        QTest::newRow("in another letter case")
            << "API.Tavrin.Test" << int(QDnsLookup::A) << QStringList{plan::kApi} << "NOERROR";
        QTest::newRow("its IPv6 address")
            << "trace.tavrin.test" << int(QDnsLookup::AAAA) << QStringList{plan::kTrace6} << "NOERROR";
        // A known name without an address of that family: an empty answer, not a refusal.
        QTest::newRow("no IPv6 address")
            << "api.tavrin.test" << int(QDnsLookup::AAAA) << QStringList{} << "NOERROR";
        QTest::newRow("a name it does not know")
            << "elsewhere.example" << int(QDnsLookup::A) << QStringList{} << "REFUSED";
    }
    void answersOverUdp() {
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(QStringList, addresses);
        QFETCH(QString, answer);
        DnsResolver resolver(table());
        QString error;
        {
            InternetSide there;
            QVERIFY2(resolver.listen(kResolverAddress, 53, &error), qPrintable(error));
        }

        const Looked looked = lookUp(name, QDnsLookup::Type(type));
        QVERIFY(looked.finished);
        QCOMPARE(looked.addresses, addresses);
        // Qt takes an answer without records for a faulty reply: only a refusal's error is checked.
        if (answer == u"REFUSED")
            QCOMPARE_NE(looked.error, QDnsLookup::NoError);
        else if (!addresses.isEmpty())
            QCOMPARE(looked.error, QDnsLookup::NoError);
        QCOMPARE(resolver.queries().size(), 1);
        const DnsQuery& query = resolver.queries().constFirst();
        QCOMPARE(query.peer, QString(plan::kHome));
        QCOMPARE(query.transport, QStringLiteral("udp"));
        QCOMPARE(query.name.toLower(), name.toLower());
        QCOMPARE(query.type, type == QDnsLookup::A ? QStringLiteral("A") : QStringLiteral("AAAA"));
        QCOMPARE(query.answer, answer);
        QCOMPARE(query.addresses, addresses);
    }

    // Over TCP, from a node's own address, two queries on one connection: each answered in its frame
    // with its id, and kept with the node's address as the one who asked.
    void answersOverTcpFromANode() {
        DnsResolver resolver(table());
        QString error;
        {
            InternetSide there;
            QVERIFY2(resolver.listen(kResolverAddress, 53, &error), qPrintable(error));
        }
        QTcpSocket socket;
        {
            InternetSide there; // a node's socket
            QVERIFY(socket.bind(QHostAddress(plan::node(5)), 0));
        }
        socket.connectToHost(kResolverAddress, 53);
        QVERIFY(socket.waitForConnected(5000));
        for (const QByteArray& message : {queryMessage(0x1234, QStringLiteral("api.tavrin.test"), 1),
                                          queryMessage(0x4321, QStringLiteral("blocked.example"), 1)}) {
            const quint16 size = quint16(message.size());
            QByteArray frame;
            frame.append(char(size >> 8));
            frame.append(char(size & 0xff));
            socket.write(frame + message);
        }
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return resolver.queries().size() == 2 && received.size() >= 2 + 49 + 2 + 33;
            },
            10000));
        // The first: id, QR and RA with NOERROR, one answer of 192.0.2.10.
        const QByteArray first = received.mid(2, (quint8(received[0]) << 8) | quint8(received[1]));
        QCOMPARE(first.left(2), QByteArray("\x12\x34"));
        QCOMPARE(quint8(first[3]) & 0x0f, 0);
        QCOMPARE(first.mid(6, 2), QByteArray("\x00\x01", 2));
        QCOMPARE(first.right(4), QByteArray("\xc0\x00\x02\x0a", 4));
        const QByteArray second = received.mid(2 + first.size() + 2);
        QCOMPARE(second.left(2), QByteArray("\x43\x21"));
        QCOMPARE(quint8(second[3]) & 0x0f, 5); // REFUSED
        QCOMPARE(second.mid(6, 2), QByteArray("\x00\x00", 2));
        for (const DnsQuery& query : resolver.queries()) {
            QCOMPARE(query.peer, plan::node(5));
            QCOMPARE(query.transport, QStringLiteral("tcp"));
        }
        QCOMPARE(resolver.queriesFor(QStringLiteral("blocked.example")).value(0).answer,
                 QStringLiteral("REFUSED"));
    }

    // The program on the resolver's address with the test internet's hosts file: the system's own
    // lookup of a name missing from /etc/hosts reaches it and is refused, and it says each query.
    void theProgramAnswersTheSystem() {
        const QString program = qEnvironmentVariable("TAVRIN_RESOLVER");
        QVERIFY2(QFile::exists(program), "TAVRIN_RESOLVER is not set");
        QTemporaryDir dir;
        QFile hosts(dir.filePath(QStringLiteral("hosts")));
        QVERIFY(hosts.open(QIODevice::WriteOnly));
        hosts.write("# only the resolver knows it\n192.0.2.99 resolver-only.tavrin.test\n");
        hosts.close();
        QProcess process;
        startOnInternetSide(process, program, {QStringLiteral("--hosts"), hosts.fileName()});
        QVERIFY(process.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return process.canReadLine(); }, 10000));
        QCOMPARE(process.readLine().trimmed(), QByteArray("resolver ready listen=192.0.2.53:53"));

        // Outside the hosts file, so glibc asks the resolver of resolv.conf.
        QHostInfo known, unknown;
        bool knownDone = false, unknownDone = false;
        QHostInfo::lookupHost(QStringLiteral("resolver-only.tavrin.test"), this, [&](const QHostInfo& info) {
            known = info;
            knownDone = true;
        });
        QHostInfo::lookupHost(QStringLiteral("nowhere.example"), this, [&](const QHostInfo& info) {
            unknown = info;
            unknownDone = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return knownDone && unknownDone; }, 20000));
        QCOMPARE(known.addresses().value(0), QHostAddress(QStringLiteral("192.0.2.99")));
        QVERIFY(unknown.addresses().isEmpty());
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QByteArray out = process.peek(1 << 16);
                return out.contains("name=nowhere.example type=A answer=REFUSED") &&
                       out.contains("name=resolver-only.tavrin.test type=A answer=NOERROR 192.0.2.99");
            },
            10000));
        QVERIFY(process.peek(1 << 16).contains("query peer=198.51.100.1 transport=udp"));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(ResolverTest)
#include "test_resolver.moc"
