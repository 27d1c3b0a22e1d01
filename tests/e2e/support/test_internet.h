#pragma once

// Helpers for tests that run inside the test internet (tests/e2e/test_internet).
//
// Its two sides (address_plan.h): home is where the test process runs, with the application, the
// service, the core (the stand-in's TUN capture included), loopback and its 127.0.0.1 listeners; the
// internet side holds every server: the provider stand-in, the trace service, the captive-check host,
// the resolver, the nodes and relays, and whatever a test serves on a plan address (QSslServer nodes,
// SilentHost(s), TcpListeners, CaptivePortal, DnsResolver, ...). A server the test makes in its own
// process is made inside an InternetSide guard; a program that serves starts through
// startOnInternetSide.

#include "support/address_plan.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QProcess;
class QTcpServer;

namespace tavrin::testing {

// True inside the namespaces that test_internet sets up.
bool insideTestInternet();

// For its lifetime the calling thread makes its sockets on the internet side, then returns to the side
// it was on. A socket stays on the side it was made on: make a listener (listen, bind) inside the
// guard and use it anywhere after. Outside the test internet it does nothing.
class InternetSide {
public:
    InternetSide();
    ~InternetSide();
    InternetSide(const InternetSide&) = delete;
    InternetSide& operator=(const InternetSide&) = delete;

private:
    int _before = -1;
};

// Starts program on the internet side (every program that serves there, e.g. v2ray or the stand-in).
void startOnInternetSide(QProcess& process, const QString& program, const QStringList& arguments);

enum class Side { home, internet };

// One plain HTTP request made on side, e.g. to a control endpoint on that side's loopback (out of the
// routes between the sides): its status and body, or status 0 when it failed or took over limitMs.
struct PlainAnswer {
    int status = 0;
    QByteArray body;
};
PlainAnswer plainRequest(Side side, const QByteArray& method, const QHostAddress& address, quint16 port,
                         const QString& path, const QByteArray& body = {}, int limitMs = 10000);

// The directory of the test CA and the leaf certificates (TAVRIN_TEST_PKI, else the build tree's).
QString pkiDir();
QString pkiFile(const QString& name);

// A server-side TLS configuration with the leaf NAME.crt (chain) and NAME.key of the PKI directory,
// e.g. "api", "cdn", "nodes" or "untrusted-api". Fails the current test when the files are unreadable.
QSslConfiguration serverTls(const QString& leaf);

// A host on the internet side that never answers on address:port: a listener whose accept queue is
// full, so the kernel drops further connection attempts and they wait until their own limit (a silent,
// filtered host).
class SilentHost {
public:
    SilentHost(const QHostAddress& address, quint16 port);
    ~SilentHost();
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    bool ok() const { return _ok; }

private:
    int _listener = -1;
    int _filler = -1;
    bool _ok = false;
};

// SilentHost on port of each address, for the life of the object.
class SilentHosts {
public:
    explicit SilentHosts(const QStringList& addresses, quint16 port = 443);
    bool ok() const { return _ok; }

private:
    std::vector<std::unique_ptr<SilentHost>> _hosts;
    bool _ok = true;
};

// Plain TCP listeners on the internet side, on port of each address, that accept connections and never
// send anything.
class TcpListeners {
public:
    explicit TcpListeners(const QStringList& addresses, quint16 port = 443);
    ~TcpListeners();
    TcpListeners(const TcpListeners&) = delete;
    TcpListeners& operator=(const TcpListeners&) = delete;
    bool ok() const { return _ok; }

private:
    std::vector<std::unique_ptr<QTcpServer>> _servers;
    bool _ok = true;
};

// The ip line of the trace service's answer for url, fetched from home through proxy (none: directly),
// or what went wrong ("timeout", "error: ...", "no ip line").
QString traceExitAddress(const QString& url,
                         const QNetworkProxy& proxy = QNetworkProxy(QNetworkProxy::NoProxy));

// The address every connection from home leaves from.
inline const QHostAddress kHomeAddress{QString(plan::kHome)};

} // namespace tavrin::testing

// Skips the current test when it runs outside the test internet (a plain run of the executable).
#define TAVRIN_REQUIRE_TEST_INTERNET()                                                                       \
    do {                                                                                                     \
        if (!::tavrin::testing::insideTestInternet())                                                        \
            QSKIP("needs the test internet: run through ctest or tests/e2e/test_internet");                  \
    } while (false)

// The test internet and the stand-in core that the build points TAVRIN_CORE_PROGRAM at.
#define TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE()                                                              \
    do {                                                                                                     \
        TAVRIN_REQUIRE_TEST_INTERNET();                                                                      \
        QVERIFY2(QFile::exists(qEnvironmentVariable("TAVRIN_CORE_PROGRAM")),                                 \
                 "TAVRIN_CORE_PROGRAM is not set");                                                          \
    } while (false)

// The real core's newest build (TAVRIN_REAL_CORE_PROGRAM, support/own_core_machine.h's RoadCore::real):
// a machine without Go skips, while under CI=true, where it must have been built, the test fails.
#define TAVRIN_REQUIRE_REAL_CORE()                                                                           \
    do {                                                                                                     \
        TAVRIN_REQUIRE_TEST_INTERNET();                                                                      \
        if (!QFile::exists(qEnvironmentVariable("TAVRIN_REAL_CORE_PROGRAM"))) {                              \
            QVERIFY2(qEnvironmentVariable("CI") != u"true", "TAVRIN_REAL_CORE_PROGRAM is not set under CI"); \
            QSKIP("no real tunnel core was built (scripts/build_real_core)");                                \
        }                                                                                                    \
    } while (false)
