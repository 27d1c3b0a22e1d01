#pragma once

// Starts the provider stand-in (tools/provider_stub) on the internet side of the test internet and talks
// to its control endpoint there: script answers, seed state, revoke sessions, read the requests it
// received.

#include "base/json.h"
#include "support/test_internet.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <memory>
#include <type_traits>

namespace tavrin::testing {

class ProviderStub {
public:
    // extraArgs go to the program, e.g. {"--api-leaf", "untrusted-api"} or {"--api", "127.0.0.1:8443"}.
    // The control endpoint gets a free port of the internet side's loopback unless extraArgs name one; the
    // build's compiled rule sets (TAVRIN_RULE_SETS) are served unless extraArgs name other ones. On
    // Side::home it is a provider on the user's own machine (its loopback), the control endpoint too.
    explicit ProviderStub(QStringList extraArgs = {}, Side side = Side::internet);
    ~ProviderStub();
    ProviderStub(const ProviderStub&) = delete;
    ProviderStub& operator=(const ProviderStub&) = delete;

    // Whether the program is listening; error() says why not.
    bool started() const { return _controlPort != 0; }
    QString error() const { return _error; }
    quint16 controlPort() const { return _controlPort; }

    // One control call; the answer's JSON (null when the call failed, with a test warning).
    Json control(const QByteArray& method, const QString& path, const Json& body = Json());
    // Adds one rule (or {"rules": [...]}): see tools/provider_stub/README.md.
    void script(const Json& rule) { control("POST", QStringLiteral("/control/rules"), rule); }
    void seed(const Json& state) { control("POST", QStringLiteral("/control/state"), state); }
    Json state() { return control("GET", QStringLiteral("/control/state")); }
    void revoke(const Json& which) { control("POST", QStringLiteral("/control/revoke"), which); }
    // Every request received so far (the "requests" list), oldest first.
    Json requests();
    // The last request for path (decoded, without query), or null.
    Json lastRequest(const QString& path);

    static QString program();

private:
    QProcess _process;
    Side _side;
    quint16 _controlPort = 0;
    QString _error;
};

} // namespace tavrin::testing

// For a test's init(): skips the test outside the test internet, else builds holder (a std::unique_ptr
// to the stand-in, or to surroundings that hold one and give its started() and error()) and fails the
// test when the stand-in does not listen.
#define TAVRIN_START_PROVIDER_STUB(holder)                                                                   \
    do {                                                                                                     \
        TAVRIN_REQUIRE_TEST_INTERNET();                                                                      \
        (holder) = std::make_unique<std::remove_reference_t<decltype(holder)>::element_type>();              \
        QVERIFY2((holder)->started(), qPrintable((holder)->error()));                                        \
    } while (false)
