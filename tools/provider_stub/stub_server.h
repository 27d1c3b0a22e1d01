#pragma once

// The stand-in's three listeners: the provider API and the manifest host (TLS with the test CA) and a
// plain control endpoint on loopback through which a test scripts answers and reads what arrived.

#include "http_front.h"
#include "provider_state.h"

#include <QFile>
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

namespace tavrin::stub {

struct StubOptions {
    QHostAddress apiAddress{QStringLiteral("192.0.2.10")};
    quint16 apiPort = 443;
    std::optional<QSslConfiguration> apiTls; // absent: plain HTTP
    bool manifestEnabled = true;
    QHostAddress manifestAddress{QStringLiteral("192.0.2.11")};
    quint16 manifestPort = 443;
    std::optional<QSslConfiguration> manifestTls;
    QHostAddress controlAddress{QHostAddress::LocalHost};
    quint16 controlPort = 7900;
    QString logFile; // every request as one JSON line, when set
};

class StubServer final : public QObject {
public:
    explicit StubServer(QObject* parent = nullptr);
    bool start(const StubOptions& options, QString* error);

    quint16 apiPort() const { return _apiPort; }
    quint16 manifestPort() const { return _manifestPort; }
    quint16 controlPort() const { return _controlPort; }
    ProviderState& state() { return _state; }

private:
    struct Rule {
        QString host;      // "api", "manifest" or "*"
        QByteArray method; // or "*"
        QString path;      // exact, or a prefix when it ends in "*"
        enum class Action { Pass, Respond, Stall, Drop, Drip } action = Action::Pass;
        Response response;
        int delayMs = 0;
        int intervalMs = 500; // drip: one body byte per interval
        int times = 0;        // 0: every time
        int hits = 0;
        bool matches(const Request& request) const;
    };

    void serve(const Request& request, const Exchange& exchange);
    void control(const Request& request, const Exchange& exchange);
    void record(const Request& request);
    static std::optional<Rule> parseRule(const Json& spec, QString* error);

    ProviderState _state;
    std::vector<Rule> _rules;
    std::vector<Json> _requests;
    std::int64_t _nextSeq = 1;
    std::unique_ptr<QFile> _log;
    HttpFront* _api = nullptr;
    HttpFront* _manifest = nullptr;
    HttpFront* _control = nullptr;
    quint16 _apiPort = 0;
    quint16 _manifestPort = 0;
    quint16 _controlPort = 0;
};

} // namespace tavrin::stub
