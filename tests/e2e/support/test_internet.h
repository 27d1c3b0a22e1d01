#pragma once

// Helpers for tests that run inside the test internet (tests/e2e/test_internet).

#include "support/address_plan.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QTcpServer;

namespace tavrin::testing {

// True inside the namespace that test_internet sets up.
bool insideTestInternet();

// The directory of the test CA and the leaf certificates (TAVRIN_TEST_PKI, else the build tree's).
QString pkiDir();
QString pkiFile(const QString& name);

// A server-side TLS configuration with the leaf NAME.crt (chain) and NAME.key of the PKI directory,
// e.g. "api", "cdn", "nodes" or "untrusted-api". Fails the current test when the files are unreadable.
QSslConfiguration serverTls(const QString& leaf);

// A host that never answers on address:port: a listener whose accept queue is full, so the kernel
// drops further connection attempts and they wait until their own limit (a silent, filtered host).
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

// Plain TCP listeners on port of each address that accept connections and never send anything.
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

// The ip line of the trace service's answer for url, fetched through proxy (none: directly), or what
// went wrong ("timeout", "error: ...", "no ip line").
QString traceExitAddress(const QString& url,
                         const QNetworkProxy& proxy = QNetworkProxy(QNetworkProxy::NoProxy));

// The address every connection that binds no source leaves from inside the test internet.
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
