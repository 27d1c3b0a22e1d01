#pragma once

// The current user's Windows proxy setting as the runtime reads and restores it, and the rules that
// tell the runtime's own proxy value from another program's.

#include <QHashFunctions>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tavrin {

struct WindowsProxyState {
    bool enabled = false;
    std::optional<QString> server; // the ProxyServer text

    static WindowsProxyState disabled() { return {}; }
    bool operator==(const WindowsProxyState&) const = default;
    // "WindowsProxyState(enabled=<bool>, server=<text or null>)"
    QString toString() const;
};
size_t qHash(const WindowsProxyState& state, size_t seed = 0) noexcept;

// What a restore writes for a backup: a backup that names the own proxy is "poisoned" (it was taken
// while our own setting was in place) and is replaced by the disabled state.
struct ProxyRestoreTarget {
    bool poisoned = false;
    WindowsProxyState state;
};

namespace windows_proxy {

// The own value: the core's main mixed inbound for HTTP and HTTPS.
QString ownProxyValue();

// The entries of a ProxyServer text: split at ";", each trimmed and lower-cased, the part after the
// first "=" and after the first "://", trailing "/" removed; empty ones skipped.
QStringList proxyServerEntries(const std::optional<QString>& server);
// Some entry is exactly 127.0.0.1:<own port> or localhost:<own port>.
bool proxyServerIsOurs(const std::optional<QString>& server);
// The port of the first entry when every entry is 127.0.0.1 or localhost with an integer port.
std::optional<int> loopbackProxyPort(const std::optional<QString>& server);
// The registry texts as a state: disabled when the server is ours; else enabled unless ProxyEnable is
// absent or "0x0", with the server text unchanged.
WindowsProxyState interpretRegistryProxy(const std::optional<QString>& enable,
                                         const std::optional<QString>& server);
// The trimmed server of a proxy that another program switched on; absent when off, empty or ours.
std::optional<QString> foreignProxyServer(const std::optional<QString>& enable,
                                          const std::optional<QString>& server);
ProxyRestoreTarget restoreTarget(const WindowsProxyState& backup);

// The proxy rule for the application's own request to url while the system-proxy mode is connected:
// the local proxy (then direct) for the provider's hosts, else what the environment's proxy variables
// name for the URL, else direct. Rules are "PROXY host:port[; DIRECT]" or "DIRECT".
QString findProxyForApi(const QUrl& url);

} // namespace windows_proxy
} // namespace tavrin
