#pragma once

// The document's outbounds: direct, block, and the proxy kinds. VLESS and Trojan over ws or
// httpupgrade (with or without TLS) are carried for real; every other kind is accepted in the document
// but fails each connection with a line that names it, so that nothing silently goes direct.

#include "core_config_check/config_schema.h"
#include "src/transports.h"

#include <memory>

namespace tavrin::core {

// A string member of a checked document (the check has fixed its type), or fallback when absent.
inline QString memberText(const coreconfig::Json& json, std::string_view key, const QString& fallback = {}) {
    const coreconfig::Json* v = coreconfig::member(json, key);
    return v ? QString::fromStdString(v->get<std::string>()) : fallback;
}

class Outbound {
public:
    Outbound(QString tag, QString type) : _tag(std::move(tag)), _type(std::move(type)) {}
    virtual ~Outbound() = default;

    const QString& tag() const { return _tag; }
    const QString& type() const { return _type; }
    QString scope() const {
        return QStringLiteral("outbound/") + _type + QLatin1Char('[') + _tag + QLatin1Char(']');
    }

    // The domain strategy of the names it dials (DnsPlan::lookupStrategy).
    const QString& lookupStrategy() const { return _lookupStrategy; }
    void setLookupStrategy(QString strategy) { _lookupStrategy = std::move(strategy); }

    // A connected stream to the destination; throws StreamError.
    virtual QCoro::Task<std::unique_ptr<Stream>> open(Destination to) = 0;

private:
    QString _tag;
    QString _type;
    QString _lookupStrategy;
};

// One outbound from its checked JSON object; lookupStrategy as above.
std::unique_ptr<Outbound> makeOutbound(const coreconfig::Json& json, const QString& lookupStrategy);

// The time an outbound may take to connect, each step (TCP, TLS, upgrade).
inline constexpr Millis kConnectLimit{10000};

} // namespace tavrin::core
