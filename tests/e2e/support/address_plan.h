#pragma once

// The address plan of the test internet (tests/e2e/test_internet): what each documentation-range
// address stands for and on which side it lives. The build values' defaults
// (app/config/build_values.cmake) and the worlds (tests/e2e/worlds/) use these addresses; the shell
// scripts read this file (tests/e2e/address_plan), and e2e_test_test_internet holds the hosts file and
// the build values against it. Keep one value per line in the form below, which the scripts parse.

#include <QString>
#include <QStringList>

namespace tavrin::testing::plan {

// The test internet has two sides, joined by a veth pair. Home (the user's machine: the test process,
// the application, the service, the core, loopback) holds kHome and kHome6 on its uplink, with default
// routes through the link from them and no more specific route to these networks. The internet side
// holds every other address here on its loopback, every server and every node (which sends from its
// own exit addresses), and routes back to home. The domestic anchors and site in kHome's own network,
// the LAN host and the forced-proxy site are servers too: the internet side's, reached from home
// through the default route.

// The networks on the internet side's loopback, host numbers 1 to kLastHost of each (but kHome).
inline constexpr char kNetworks[] = "192.0.2 198.51.100 203.0.113";
inline constexpr int kLastHost = 99;

// The link between the sides, in no range of the plan: the home end (kHomeInterface) and the internet
// end (kInternetInterface), each side's next hop to the other.
inline constexpr char kHomeInterface[] = "uplink";
inline constexpr char kInternetInterface[] = "downlink";
inline constexpr char kHomeLink[] = "10.0.51.1";
inline constexpr char kInternetLink[] = "10.0.51.2";
inline constexpr int kLinkPrefix = 30;
inline constexpr char kHomeLink6[] = "fd00:51::1";
inline constexpr char kInternetLink6[] = "fd00:51::2";
inline constexpr int kLinkPrefix6 = 64;

// The provider: API, manifest and rule-set host, web site (HTTPS with the test CA).
inline constexpr char kApi[] = "192.0.2.10";
inline constexpr char kApiHost[] = "api.tavrin.test";
inline constexpr char kManifest[] = "192.0.2.11";
inline constexpr char kManifestHost[] = "cdn.tavrin.test";
inline constexpr char kWeb[] = "192.0.2.12";
inline constexpr char kWebHost[] = "tavrin.test";
// The CDN's trace endpoint, addressed by its address; the name is the hosts file's alone.
inline constexpr char kTrace[] = "192.0.2.20";
inline constexpr char kTraceHost[] = "trace.tavrin.test";
inline constexpr char kCaptive[] = "192.0.2.30";
inline constexpr char kCaptiveHost[] = "captive.tavrin.test";
// The public resolver (tools/resolver, started by the tests that need it); while none runs, a name
// outside the hosts file fails at once.
inline constexpr char kResolver[] = "192.0.2.53";
// Sites of the split routing modes, leaf "sites": one in the blocked domain set by name, one in no
// set, one address in the blocked address set, one in the domestic address set.
inline constexpr char kBlockedSite[] = "192.0.2.40";
inline constexpr char kBlockedSiteHost[] = "site.blocked.test";
inline constexpr char kOpenSite[] = "192.0.2.41";
inline constexpr char kOpenSiteHost[] = "open.example.test";
inline constexpr char kBlockedAddress[] = "192.0.2.44";
inline constexpr char kDomesticSite[] = "198.51.100.20";
// The split modes' names by how they are known: a blocked one the public resolver alone knows, the
// blocked address and the domestic site by name, a host on the LAN (a private address; by the
// public resolver too, by the hosts file alone, and by one label), and a site in the forced-proxy
// network of the build values.
inline constexpr char kResolverOnlyBlockedHost[] = "news.blocked.test";
inline constexpr char kBlockedAddressHost[] = "mirror.example.test";
inline constexpr char kDomesticSiteHost[] = "shop.example.ru";
inline constexpr char kLanSite[] = "192.168.77.20";
inline constexpr char kLanHost[] = "nas.example.test";
inline constexpr char kHostsOnlyLanHost[] = "printer.lan";
inline constexpr char kOneLabelLanHost[] = "printer";
inline constexpr char kForcedSite[] = "198.18.0.20";
inline constexpr char kForcedSiteHost[] = "chat.forced.test";
// An address of the plan where nothing is ever started: a provider or host that is not there.
inline constexpr char kNowhere[] = "192.0.2.77";

// Home's address: what a server sees of a connection from home, the user's own, direct one.
inline constexpr char kHome[] = "198.51.100.1";
// The four domestic anchor sites (internet side).
inline constexpr char kAnchorSearch[] = "198.51.100.10";
inline constexpr char kAnchorSocial[] = "198.51.100.11";
inline constexpr char kAnchorGov[] = "198.51.100.12";
inline constexpr char kAnchorMail[] = "198.51.100.13";

// Nodes and relays: host N of this network, each exiting from its own address.
inline constexpr char kNodeNetwork[] = "203.0.113";
// Node 1 by name, the name its certificate carries too: a node the provider gives by host name.
inline constexpr char kNode1Host[] = "n1.nodes.tavrin.test";
// Node 1 by a name in Unicode, and its ASCII (IDNA) form, the one the hosts file and the core know.
inline constexpr char kNode1UnicodeHost[] = "узел.nodes.tavrin.test";
inline constexpr char kNode1AsciiHost[] = "xn--e1adn3a.nodes.tavrin.test";

// Node address n (1 to kLastHost).
inline QString node(int n) {
    return QStringLiteral("%1.%2").arg(QLatin1String(kNodeNetwork)).arg(n);
}

// IPv6, in the documentation prefix 2001:db8::/32: the home address, the trace endpoint, and the
// nodes' exits for IPv6 destinations, host N of kNodeNetwork6 for node N.
inline constexpr char kHome6[] = "2001:db8:51::1";
inline constexpr char kTrace6[] = "2001:db8:2::20";
inline constexpr char kNodeNetwork6[] = "2001:db8:113:";

// The IPv6 exit of node n (1 to kLastHost).
inline QString node6(int n) {
    return QStringLiteral("%1:%2").arg(QLatin1String(kNodeNetwork6)).arg(n);
}

inline QStringList anchors() {
    return {QLatin1String(kAnchorSearch), QLatin1String(kAnchorSocial), QLatin1String(kAnchorGov),
            QLatin1String(kAnchorMail)};
}

} // namespace tavrin::testing::plan
