#pragma once

// The running core: the document's outbounds, rules and inbounds, the rule-set downloads, and the one
// way every accepted connection is carried (rules, outbound, relay).

#include "core_config_check/config_schema.h"
#include "src/dns_plan.h"
#include "src/outbounds.h"
#include "src/router.h"

#include <QDir>
#include <QObject>

#include <map>
#include <memory>
#include <vector>

namespace tavrin::core {

class MixedInbound;
class TunInbound;
class RuleSetDownload;

struct Opened {
    std::unique_ptr<Stream> remote;
    std::optional<FailureKind> failure;
};

class TunnelCore : public QObject {
    Q_OBJECT

public:
    // document: checked by the schema; workDir: where the adapter marker and rule-set files go.
    TunnelCore(const coreconfig::Json& document, QDir workDir);
    ~TunnelCore() override;

    // Opens every inbound and starts the rule-set downloads; false after a fatal line.
    bool start();
    // Closes the inbounds, removes what the tun inbound set up and ends every connection.
    void stop();

    // Routes one accepted connection and connects its outbound. canSniff: the client sends first, so
    // its first bytes may be read for the sniff action. fixedOutbound skips the rules.
    QCoro::Task<Opened> open(Metadata meta, Stream& client, bool canSniff, QString fixedOutbound = {});

    const QDir& workDir() const { return _workDir; }
    Outbound* outbound(const QString& tag) const;

private:
    QCoro::Task<void> sniffClient(Metadata& meta, Stream& client);
    // A resolve action: looks the destination's name up as the server tagged serverTag (else the default
    // one) would (here: the system's resolver) and records the address; the failure that ends the
    // connection otherwise.
    QCoro::Task<std::optional<FailureKind>> resolveDestination(Metadata& meta, QString serverTag);

    QDir _workDir;
    std::vector<std::unique_ptr<Outbound>> _outbounds;
    std::unique_ptr<Outbound> _directFallback;
    std::unique_ptr<Router> _router;
    std::vector<std::unique_ptr<MixedInbound>> _mixed;
    std::vector<std::unique_ptr<TunInbound>> _tun;
    std::vector<std::unique_ptr<RuleSetDownload>> _ruleSets;
    DnsPlan _dns;
    Destination _dnsServer;
    QString _dnsDetour;
    const coreconfig::Json& _document;
};

// Carries bytes both ways until both ends have closed; owns both streams and deletes itself.
class Relay : public QObject {
    Q_OBJECT
public:
    static void start(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b);

private:
    Relay(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b);
    void pump(Stream& from, Stream& to);
    void finishIfDone();

    std::unique_ptr<Stream> _a, _b;
};

} // namespace tavrin::core
