/*
 * Turns the text of a Windows proxy setting into decisions about who owns it, and picks the proxy
 * rule for the application's own requests. The texts arrive as arguments; the registry is not
 * touched here. proxyServerEntries reduces a text to bare host:port entries, and proxyServerIsOurs
 * compares these with the local port, which in turn decides what is read as enabled, reported as
 * foreign or written back on restore. findProxyForApi stands apart from that path and works from
 * the URL and the process environment.
 */
#include "runtime/windows_proxy_state.h"

#include "config/build_config.h"

#include <QProcessEnvironment>

namespace tavrin {

QString WindowsProxyState::toString() const {
    return QStringLiteral("WindowsProxyState(enabled=%1, server=%2)")
        .arg(enabled ? QStringLiteral("true") : QStringLiteral("false"),
             server.value_or(QStringLiteral("null")));
}

size_t qHash(const WindowsProxyState& state, size_t seed) noexcept {
    // Hashing has_value() beside the text tells an absent server from a present but empty one, as
    // operator== does.
    return qHashMulti(seed, state.enabled, state.server.has_value(), state.server.value_or(QString()));
}

namespace windows_proxy {

namespace {
const QString kOwnPort = QString::number(config::kLocalProxyPort);

QString environmentProxy(const QUrl& url) {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto variable = [&](const char* name) {
        // A blank lower-case variable counts as unset, so the upper-case name is tried next.
        const QString lower = env.value(QString::fromLatin1(name)).trimmed();
        return lower.isEmpty() ? env.value(QString::fromLatin1(name).toUpper()).trimmed() : lower;
    };
    const QString host = url.host().toLower();
    for (QString entry : variable("no_proxy").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        // ".example.com" and "example.com" mean the same here: both match example.com and
        // a.example.com, but not badexample.com, because the suffix test puts the dot back.
        if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (entry == QLatin1String("*") || host == entry || host.endsWith(QLatin1Char('.') + entry))
            return {};
    }
    QString proxy =
        url.scheme().toLower() == QLatin1String("https") ? variable("https_proxy") : variable("http_proxy");
    if (const qsizetype scheme = proxy.indexOf(QLatin1String("://")); scheme >= 0)
        proxy = proxy.mid(scheme + 3);
    while (proxy.endsWith(QLatin1Char('/')))
        proxy.chop(1);
    return proxy;
}
} // namespace

QString ownProxyValue() {
    return QStringLiteral("http=127.0.0.1:%1;https=127.0.0.1:%1").arg(kOwnPort);
}

QStringList proxyServerEntries(const std::optional<QString>& server) {
    QStringList entries;
    if (!server)
        return entries;
    for (const QString& raw : server->split(QLatin1Char(';'))) {
        QString part = raw.trimmed().toLower();
        if (part.isEmpty())
            continue;
        if (const qsizetype eq = part.indexOf(QLatin1Char('=')); eq >= 0)
            part = part.mid(eq + 1).trimmed();
        if (const qsizetype scheme = part.indexOf(QLatin1String("://")); scheme >= 0)
            part = part.mid(scheme + 3).trimmed();
        while (part.endsWith(QLatin1Char('/')))
            part.chop(1);
        if (!part.isEmpty())
            entries.append(part);
    }
    return entries;
}

bool proxyServerIsOurs(const std::optional<QString>& server) {
    const QString loopback = QStringLiteral("127.0.0.1:") + kOwnPort;
    const QString localhost = QStringLiteral("localhost:") + kOwnPort;
    // One matching entry is enough, even beside a foreign one. Whole entries are compared, so a
    // longer port that merely begins with ours does not match.
    for (const QString& entry : proxyServerEntries(server))
        if (entry == loopback || entry == localhost)
            return true;
    return false;
}

std::optional<int> loopbackProxyPort(const std::optional<QString>& server) {
    const QStringList entries = proxyServerEntries(server);
    std::optional<int> first;
    for (const QString& entry : entries) {
        const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return std::nullopt;
        bool ok = false;
        const int port = entry.mid(colon + 1).toInt(&ok);
        const QString host = entry.left(colon);
        if (!ok || (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")))
            return std::nullopt;
        if (!first)
            first = port;
    }
    return first;
}

WindowsProxyState interpretRegistryProxy(const std::optional<QString>& enable,
                                         const std::optional<QString>& server) {
    // Ownership is tested before the enable flag, so our own value reads as disabled even while it
    // is switched on.
    if (proxyServerIsOurs(server))
        return WindowsProxyState::disabled();
    return {enable.has_value() && enable->trimmed().toLower() != QLatin1String("0x0"), server};
}

std::optional<QString> foreignProxyServer(const std::optional<QString>& enable,
                                          const std::optional<QString>& server) {
    const WindowsProxyState state = interpretRegistryProxy(enable, server);
    if (!state.enabled || !state.server || state.server->trimmed().isEmpty())
        return std::nullopt;
    return state.server->trimmed();
}

ProxyRestoreTarget restoreTarget(const WindowsProxyState& backup) {
    if (proxyServerIsOurs(backup.server))
        return {true, WindowsProxyState::disabled()};
    return {false, backup};
}

QString findProxyForApi(const QUrl& url) {
    const QString host = url.host().toLower();
    // Hosts are matched whole and before the environment is read, so no_proxy has no effect on
    // them.
    for (const std::string_view provider : config::kTunnelProviderHosts)
        if (host == QString::fromUtf8(provider.data(), qsizetype(provider.size())).toLower())
            return QStringLiteral("PROXY 127.0.0.1:%1; DIRECT").arg(kOwnPort);
    const QString proxy = environmentProxy(url);
    return proxy.isEmpty() ? QStringLiteral("DIRECT") : QStringLiteral("PROXY ") + proxy;
}

} // namespace windows_proxy
} // namespace tavrin
