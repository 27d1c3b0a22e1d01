/*
 * Parses one literal into a configuration document and returns it by value, so each caller edits a
 * copy of its own. The sections refer to one another by tag: route rules, the DNS detour and the
 * rule set downloads name outbounds, rules name inbounds and rule sets, and the resolver names a
 * DNS server. Renaming or dropping one tag therefore leaves references dangling, which tests can
 * use to provoke a single kind of fault. The ordered JSON type keeps members in the order written
 * here.
 */
#pragma once

// Documents of the form the application's builder writes, for the core's tests.

#include <nlohmann/json.hpp>

namespace tavrin::testing {

// Every section and every rule kind the builder can write (the tun main inbound and the rule sets of two
// modes at once), with a VLESS over WebSocket outbound.
inline nlohmann::ordered_json fullDocument() {
    // Tests address this text by position, so inserting an entry in front of others shifts what
    // their pointers hit: /outbounds/0 is the VLESS outbound, /route/rules/2 the reject rule,
    // /route/rules/6 the private address rule and /route/rules/11 the one whose rule_set is a bare
    // string. Append new entries or update those pointers. Malformed text makes parse throw on the
    // first call, and the literal ends at the first closing parenthesis followed by a quote, so
    // the JSON must not contain that pair.
    return nlohmann::ordered_json::parse(R"({
  "log": {"level": "warn", "timestamp": true},
  "experimental": {"cache_file": {"enabled": true}},
  "dns": {"servers": [{"tag": "dns-remote", "type": "tcp", "server": "192.0.2.53", "server_port": 53,
                       "detour": "proxy"},
                      {"tag": "dns-local", "type": "local"}],
          "final": "dns-remote", "strategy": "ipv4_only"},
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1500,
     "stack": "system", "auto_route": true, "strict_route": true},
    {"type": "mixed", "tag": "probe-in", "listen": "127.0.0.1", "listen_port": 20809,
     "users": [{"username": "tn", "password": "0123456789abcdef0123456789abcdef"}]}
  ],
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "203.0.113.1", "server_port": 443,
     "uuid": "5f0c8b9e-6a43-4d8e-9a51-0f5d1c2b3a41",
     "tls": {"enabled": true, "server_name": "n1.nodes.tavrin.test", "alpn": ["http/1.1"],
             "utls": {"enabled": true, "fingerprint": "chrome"}},
     "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "n1.nodes.tavrin.test"}}},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"}
  ],
  "route": {
    "rules": [
      {"inbound": ["probe-in"], "network": "tcp", "domain": ["captive.tavrin.test"], "outbound": "proxy",
       "override_address": "captive.tavrin.test", "override_port": 443},
      {"inbound": ["probe-in"], "network": "tcp", "ip_cidr": ["203.0.113.1/32"], "port": [443],
       "outbound": "direct"},
      {"inbound": ["probe-in"], "action": "reject"},
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"domain": ["api.tavrin.test", "cdn.tavrin.test", "tavrin.test"], "outbound": "proxy"},
      {"ip_is_private": true, "outbound": "direct"},
      {"domain_suffix": ["ads.example"], "outbound": "block"},
      {"ip_cidr": ["192.0.2.53/32"], "outbound": "proxy"},
      {"rule_set": ["ru-blocked-site", "ru-blocked-ip"], "outbound": "proxy"},
      {"domain_suffix": [".ru", ".su", ".рф", "xn--p1ai"], "outbound": "direct"},
      {"rule_set": "ru-ip", "outbound": "direct"}
    ],
    "rule_set": [
      {"type": "remote", "tag": "ru-blocked-site", "format": "binary",
       "url": "https://cdn.tavrin.test/rule-set/geosite-ru-blocked.srs", "download_detour": "proxy",
       "update_interval": "1h"},
      {"type": "remote", "tag": "ru-blocked-ip", "format": "binary",
       "url": "https://cdn.tavrin.test/rule-set/geoip-ru-blocked.srs", "download_detour": "proxy",
       "update_interval": "1h"},
      {"type": "remote", "tag": "ru-ip", "format": "binary", "url": "https://cdn.tavrin.test/rule-set/geoip-ru.srs",
       "download_detour": "proxy", "update_interval": "1h"}
    ],
    "final": "proxy",
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-local"
  }
})");
}

} // namespace tavrin::testing
