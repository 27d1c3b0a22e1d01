/*
 * Turns configuration text into a checked JSON document, or into a ConfigError that gives the
 * place of the first fault met. parseConfig screens the raw text, parses it and passes the result
 * to checkConfig, which walks the document section by section. A section's function wraps its JSON
 * object in an Object, asks it for the members it knows and ends with done(), so asking for a
 * member is also what permits it. One Tags value goes along on the walk: sections that define tags
 * fill it and later ones look their references up in it, so the order of the sections matters. The
 * listable and duration readers serve the check itself as well as callers that read an accepted
 * document.
 */
#include "core_config_check/config_schema.h"

#include "core_config_check/core_values.h"
#include "core_config_check/ip_prefix.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

namespace tavrin::coreconfig {

namespace {

using Names = std::set<std::string, std::less<>>;

// An empty path stands for the document itself and adds no prefix: the path "log" gives "config:
// log: expected an object", the empty one "config: expected an object".
[[noreturn]] void fail(const std::string& path, const std::string& message) {
    throw ConfigError("config: " + (path.empty() ? message : path + ": " + message));
}

std::string quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Exact, case-sensitive comparison. Taking the array by reference lets N be deduced, so no call
// passes a length.
template <std::size_t N> bool oneOf(std::string_view value, const std::string_view (&choices)[N]) {
    return std::find(std::begin(choices), std::end(choices), value) != std::end(choices);
}

// Joins the quoted choices with ", ", where an empty out marks the first one. An empty choice
// still adds its two quote marks, so a list that begins with "" is joined correctly after it.
template <std::size_t N> std::string choiceText(const std::string_view (&choices)[N]) {
    std::string out;
    for (auto c : choices)
        out += (out.empty() ? "" : ", ") + quote(c);
    return out;
}

// One JSON object of the document: hands out its members by name with their type checked, and at the
// end refuses every member nobody asked for. A null member counts as absent.
class Object {
public:
    // Throws for anything but an object, so the other methods can look members up without testing
    // the type again.
    Object(const Json& value, std::string path) : _value(value), _path(std::move(path)) {
        if (!value.is_object())
            fail(_path, "expected an object");
    }

    const std::string& path() const { return _path; }
    // The path of a member, for messages: "tls" under "outbounds[0]" gives "outbounds[0].tls", and
    // at the top level the key stands alone.
    std::string at(std::string_view key) const {
        return _path.empty() ? std::string(key) : _path + "." + std::string(key);
    }

    // The key is recorded before the lookup, so a member that is null counts as known and done()
    // lets it pass. A required one that is null is reported as missing, at the path of the object
    // and not of the key.
    const Json* get(std::string_view key, bool required = false) {
        _known.emplace(key);
        const Json* value = member(_value, key);
        if (!value && required)
            fail(_path, "missing key " + quote(key));
        return value;
    }

    // With required set the result holds a value whenever the call returns, which is why callers
    // dereference it without a test.
    std::optional<std::string> string(std::string_view key, bool required = false) {
        const Json* value = get(key, required);
        if (!value)
            return std::nullopt;
        if (!value->is_string())
            fail(at(key), "expected a string");
        return value->get<std::string>();
    }

    // An empty string is a value like any other and passes only where choices lists it:
    // "strategy": "" is accepted through kDomainStrategies, while "level": "" is refused, as
    // kLogLevels has no such entry.
    template <std::size_t N>
    std::optional<std::string> choice(std::string_view key, const std::string_view (&choices)[N],
                                      bool required, std::string_view what) {
        auto value = string(key, required);
        if (value && !oneOf(*value, choices))
            fail(at(key), "unknown " + std::string(what) + " " + quote(*value) +
                              " (known: " + choiceText(choices) + ")");
        return value;
    }

    // True only for a present true.
    bool boolean(std::string_view key) {
        const Json* value = get(key);
        if (value && !value->is_boolean())
            fail(at(key), "expected true or false");
        return value && value->get<bool>();
    }

    // A string the core refuses unless test holds; the value is not repeated, as it may be a credential.
    void matching(std::string_view key, bool (*test)(std::string_view), bool required,
                  std::string_view what) {
        // Only a present value is tested, and a present empty string counts as one.
        auto value = string(key, required);
        if (value && !test(*value))
            fail(at(key), "expected " + std::string(what));
    }

    std::optional<std::int64_t> integer(std::string_view key, std::int64_t low, std::int64_t high,
                                        bool required = false) {
        const Json* value = get(key, required);
        if (!value)
            return std::nullopt;
        // A number written with a fraction, such as 80.0, is not an integer here. Large unsigned
        // numbers are compared as uint64 before the conversion to int64, which would turn
        // 18446744073709551615 into -1; the cast of high needs high to be zero or more.
        if (!value->is_number_integer() ||
            (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(high)) ||
            value->get<std::int64_t>() < low || value->get<std::int64_t>() > high)
            fail(at(key), "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
        return value->get<std::int64_t>();
    }

    // Both ends count, so port 0 is accepted.
    std::optional<std::int64_t> port(std::string_view key, bool required = false) {
        return integer(key, 0, 65535, required);
    }

    // A string or a list of strings.
    std::vector<std::string> strings(std::string_view key, bool required = false) {
        // An absent key and an empty list both come back as an empty vector, and required refuses
        // only the absent key. A caller that needs at least one entry has to test for it.
        const Json* value = get(key, required);
        if (!value)
            return {};
        // The types are tested before stringList runs, because that reader silently passes over
        // list entries that are not strings.
        bool ok = value->is_string() ||
                  (value->is_array() &&
                   std::all_of(value->begin(), value->end(), [](const Json& v) { return v.is_string(); }));
        if (!ok)
            fail(at(key), "expected a string or a list of strings");
        return stringList(value);
    }

    // A list of objects, each handed to check with its path.
    template <typename F> void list(std::string_view key, F&& check) {
        const Json* value = get(key);
        if (!value)
            return;
        if (!value->is_array())
            fail(at(key), "expected a list");
        // Indexes in the path start at zero, so the third outbound is "outbounds[2]". Entries are
        // handed on unchecked, and a null one is refused by the Object that check builds from it.
        for (std::size_t i = 0; i < value->size(); ++i)
            check((*value)[i], at(key) + "[" + std::to_string(i) + "]");
    }

    void duration(std::string_view key) {
        auto text = string(key);
        // value_or(0) folds malformed text into the zero case, so one comparison refuses both. A
        // length that rounds to zero milliseconds goes the same way: "400us" is 0.4 ms and becomes
        // 0.
        if (text && parseDuration(*text).value_or(0) <= 0)
            fail(at(key), "expected a positive duration such as \"1h\" or \"90s\", got " + quote(*text));
    }

    // Refuses the first member, in document order, that no check asked for.
    void done() const {
        // Has to be the last call on the object, since a member asked for later would already have
        // been refused as unknown.
        for (auto it = _value.begin(); it != _value.end(); ++it) {
            if (!_known.count(it.key()))
                fail(_path, "unknown key " + quote(it.key()));
        }
    }

private:
    // Borrowed, not copied: the document must outlive this object.
    const Json& _value;
    std::string _path;
    Names _known;
};

constexpr std::string_view kDomainStrategies[] = {"",          "as_is",    "prefer_ipv4", "prefer_ipv6",
                                                  "ipv4_only", "ipv6_only"};

bool isNonEmpty(std::string_view text) {
    return !text.empty();
}

void addTag(Names& tags, const std::string& tag, const std::string& path, std::string_view what) {
    // Tags name files in the working directory (a rule set's download), so one must stay a plain name.
    if (!isPlainName(tag))
        fail(path, "expected a " + std::string(what) + " tag without a path separator or \"..\", got " +
                       quote(tag));
    // insert leaves the set as it was and reports false when the tag is already there, so the
    // second holder of a tag is the one named in the message.
    if (!tags.insert(tag).second)
        fail(path, "duplicate " + std::string(what) + " tag " + quote(tag));
}

// Sees only the tags added so far, so the section that defines a kind of tag must be checked
// before any that refers to it.
void requireTag(const Names& tags, const std::string& tag, const std::string& path, std::string_view what) {
    if (!tags.count(tag))
        fail(path, "no " + std::string(what) + " tagged " + quote(tag));
}

// Each kind has a set of its own, so an inbound and an outbound may share a tag, while two
// outbounds may not.
struct Tags {
    Names inbounds, outbounds, dnsServers, ruleSets;
};

void checkLog(const Json& value, const std::string& path) {
    Object o(value, path);
    // The results are dropped here and in many calls below: the call is made to check the value's
    // type and to mark the key as known.
    o.choice("level", kLogLevels, false, "log level");
    o.boolean("timestamp");
    o.done();
}

void checkExperimental(const Json& value, const std::string& path) {
    Object o(value, path);
    if (const Json* cache = o.get("cache_file")) {
        // A nested object gets its own Object and its own done(), which is how unknown keys are
        // refused at this depth too.
        Object c(*cache, o.at("cache_file"));
        c.boolean("enabled");
        c.done();
    }
    o.done();
}

void checkInbound(const Json& value, const std::string& path, Tags& tags) {
    Object o(value, path);
    auto type = o.choice("type", kInboundTypes, true, "inbound type");
    auto tag = o.string("tag", true);
    addTag(tags.inbounds, *tag, o.at("tag"), "inbound");
    // kInboundTypes holds only "mixed" and "tun", so the else branch means "tun". A type added to
    // that list would fall into it unless it gets a branch here.
    if (*type == "mixed") {
        auto listen = o.string("listen", true);
        if (!parseIp(*listen))
            fail(o.at("listen"), "expected an IP address, got " + quote(*listen));
        o.port("listen_port", true);
        o.list("users", [](const Json& user, const std::string& userPath) {
            Object u(user, userPath);
            u.string("username", true);
            u.string("password", true);
            u.done();
        });
    } else {
        auto addresses = o.strings("address", true);
        // required refuses only a missing key, so "address": [] gets this far.
        if (addresses.empty())
            fail(o.at("address"), "expected at least one address");
        for (const auto& a : addresses) {
            // The search for "/" makes the prefix length compulsory here, whereas a rule's ip_cidr
            // goes by parseIpPrefix alone.
            if (!parseIpPrefix(a) || a.find('/') == std::string::npos)
                fail(o.at("address"), "expected an address with a prefix length, got " + quote(a));
        }
        o.integer("mtu", 576, 65535);
        static constexpr std::string_view stacks[] = {"system", "gvisor", "mixed"};
        o.choice("stack", stacks, false, "tun stack");
        o.boolean("auto_route");
        o.boolean("strict_route");
    }
    o.done();
}

void checkHeaders(Object& parent, std::string_view key) {
    const Json* headers = parent.get(key);
    if (!headers)
        return;
    // Built before the loop because it refuses a value that is not an object, and the loop's key()
    // needs one.
    Object h(*headers, parent.at(key));
    // Header names are free, so each member is asked for under its own name. That marks it as
    // known and leaves only the form of its value to check: a string or a list of strings.
    for (auto it = headers->begin(); it != headers->end(); ++it)
        h.strings(it.key());
    h.done();
}

void checkTransport(const Json& value, const std::string& path) {
    Object o(value, path);
    static constexpr std::string_view types[] = {"ws", "httpupgrade", "grpc"};
    auto type = o.choice("type", types, true, "transport type");
    // Each transport type asks only for its own keys, so a "path" under grpc or a "host" under ws
    // ends in done() as an unknown key.
    if (*type == "grpc") {
        o.string("service_name");
    } else {
        o.matching("path", isEscapedPath, false, "a path whose every \"%\" begins two hexadecimal digits");
        checkHeaders(o, "headers");
        if (*type == "httpupgrade") {
            o.string("host");
        } else {
            // The upper bound is the largest unsigned 32-bit number, 2^32 - 1.
            o.integer("max_early_data", 0, 4294967295);
            o.string("early_data_header_name");
        }
    }
    o.done();
}

// The core reads uTLS and REALITY values only where TLS and they are enabled.
// server: the outbound's, whose address the core names the peer by when server_name is empty.
void checkTls(const Json& value, const std::string& path, std::string_view server) {
    Object o(value, path);
    const bool enabled = o.boolean("enabled");
    const auto serverName = o.string("server_name");
    const bool insecure = o.boolean("insecure");
    // With neither name nor address the core has nothing to verify and refuses the outbound at start.
    if (enabled && server.empty() && serverName.value_or("").empty() && !insecure)
        fail(o.at("server_name"), "missing, and the server is empty too");
    o.strings("alpn");
    if (const Json* utls = o.get("utls")) {
        Object u(*utls, o.at("utls"));
        // The call stands left of && so that it runs even with TLS off. The other way round it
        // would be skipped, and done() would then refuse "enabled" as unknown. The else branch
        // reads the fingerprint for the same reason, checking only that it is a string.
        if (u.boolean("enabled") && enabled)
            u.choice("fingerprint", kUtlsFingerprints, false, "uTLS fingerprint");
        else
            u.string("fingerprint");
        u.done();
    }
    if (const Json* reality = o.get("reality")) {
        Object r(*reality, o.at("reality"));
        // The operand order matters as it does for utls. The public key is required only when both
        // switches are on; otherwise the two values may be absent or any strings.
        if (r.boolean("enabled") && enabled) {
            r.matching("public_key", isRealityPublicKey, true, "unpadded base64url of 32 bytes");
            r.matching("short_id", isRealityShortId, false, "hexadecimal of even length, at most 16 digits");
        } else {
            r.string("public_key");
            r.string("short_id");
        }
        r.done();
    }
    o.done();
}

void checkOutbound(const Json& value, const std::string& path, Tags& tags) {
    Object o(value, path);
    auto type = o.choice("type", kOutboundTypes, true, "outbound type");
    auto tag = o.string("tag", true);
    addTag(tags.outbounds, *tag, o.at("tag"), "outbound");
    // These two types take nothing but a type and a tag, so done() refuses a "server" or "tls"
    // given with them.
    if (*type == "direct" || *type == "block") {
        o.done();
        return;
    }
    // The key must be present but may hold an empty string, which checkTls then takes into
    // account.
    const std::string server = o.string("server", true).value_or("");
    o.port("server_port", true);
    if (*type == "vless")
        o.string("uuid", true);
    if (*type == "tuic")
        o.matching("uuid", isUuid, true, "a UUID");
    // The password is optional for tuic and required for trojan, hysteria2 and anytls. For vless
    // it is never asked for, so one given there is an unknown key.
    if (*type != "vless")
        o.string("password", *type != "tuic");
    if (*type == "vless") {
        o.choice("flow", kVlessFlows, false, "VLESS flow");
        static constexpr std::string_view encodings[] = {"", "xudp", "packetaddr"};
        o.choice("packet_encoding", encodings, false, "packet encoding");
    }
    if (*type == "tuic") {
        o.choice("congestion_control", kTuicCongestionControls, false, "congestion control");
        o.string("udp_relay_mode");
    }
    if (*type == "hysteria2") {
        if (const Json* obfs = o.get("obfs")) {
            Object b(*obfs, o.at("obfs"));
            // matching with isNonEmpty refuses a present but empty password, which string() would
            // let through.
            b.matching("password", isNonEmpty, true, "a password");
            static constexpr std::string_view kinds[] = {"salamander"};
            b.choice("type", kinds, true, "obfuscation type");
            b.done();
        }
    }
    if (*type == "anytls") {
        // 1 << 16 is 65536, and that value itself is still accepted.
        o.integer("min_idle_session", 0, 1 << 16);
        o.duration("idle_session_timeout");
        o.duration("idle_session_check_interval");
    }
    if (const Json* tls = o.get("tls"))
        checkTls(*tls, o.at("tls"), server);
    // For other types the key is not asked for, so a transport given with them is refused as
    // unknown.
    if (*type == "vless" || *type == "trojan") {
        if (const Json* transport = o.get("transport"))
            checkTransport(*transport, o.at("transport"));
    }
    o.done();
}

void checkDns(const Json& value, const std::string& path, Tags& tags) {
    Object o(value, path);
    // The servers are read before the rules and "final", which refer to their tags. A server's
    // detour names an outbound, whose tags checkConfig has collected by then.
    o.list("servers", [&](const Json& server, const std::string& serverPath) {
        Object s(server, serverPath);
        auto tag = s.string("tag", true);
        addTag(tags.dnsServers, *tag, s.at("tag"), "DNS server");
        static constexpr std::string_view types[] = {"tcp", "udp", "local"};
        // "local" is the system's resolver: it has no address and dials through nothing.
        if (s.choice("type", types, true, "DNS server type") != "local") {
            // Asked for only when the type is not "local", so any of these three keys on a local
            // server is refused as unknown.
            s.string("server", true);
            s.port("server_port");
            if (auto detour = s.string("detour"))
                requireTag(tags.outbounds, *detour, s.at("detour"), "outbound");
        }
        s.done();
    });
    // Each rule sends the lookups of the names it matches to one server.
    o.list("rules", [&](const Json& rule, const std::string& rulePath) {
        Object r(rule, rulePath);
        r.strings("domain_suffix");
        auto server = r.string("server", true);
        requireTag(tags.dnsServers, *server, r.at("server"), "DNS server");
        r.done();
    });
    // The condition tests presence, not content: "final": "" still goes to requireTag and needs a
    // server with that very tag.
    if (auto final = o.string("final"))
        requireTag(tags.dnsServers, *final, o.at("final"), "DNS server");
    o.choice("strategy", kDomainStrategies, false, "domain strategy");
    o.done();
}

void checkRuleSet(const Json& value, const std::string& path, Tags& tags) {
    Object o(value, path);
    static constexpr std::string_view types[] = {"remote"};
    o.choice("type", types, true, "rule set type");
    auto tag = o.string("tag", true);
    addTag(tags.ruleSets, *tag, o.at("tag"), "rule set");
    static constexpr std::string_view formats[] = {"binary", "source"};
    o.choice("format", formats, true, "rule set format");
    auto url = o.string("url", true);
    if (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0)
        fail(o.at("url"), "expected an http or https URL, got " + quote(*url));
    if (auto detour = o.string("download_detour"))
        requireTag(tags.outbounds, *detour, o.at("download_detour"), "outbound");
    o.duration("update_interval");
    o.done();
}

void checkRule(const Json& value, const std::string& path, const Tags& tags) {
    Object o(value, path);
    // An absent key yields an empty list and the loop does nothing, so the rule's conditions are
    // all optional.
    for (const auto& inbound : o.strings("inbound"))
        requireTag(tags.inbounds, inbound, o.at("inbound"), "inbound");
    for (const auto& network : o.strings("network")) {
        if (network != "tcp" && network != "udp")
            fail(o.at("network"), "unknown network " + quote(network) + " (known: \"tcp\", \"udp\")");
    }
    o.strings("domain");
    o.strings("domain_suffix");
    // Compiled by the core with Go's regular expressions, a syntax this check does not model.
    o.strings("domain_regex");
    for (const auto& cidr : o.strings("ip_cidr")) {
        if (!parseIpPrefix(cidr))
            fail(o.at("ip_cidr"), "expected an address or prefix, got " + quote(cidr));
    }
    if (const Json* ports = o.get("port")) {
        // Only the types are settled here: [80, "443"] fails at once, while an empty list passes.
        bool ok = ports->is_number_integer() ||
                  (ports->is_array() && std::all_of(ports->begin(), ports->end(),
                                                    [](const Json& p) { return p.is_number_integer(); }));
        // intList is called only when the types are right, as it would pass over the wrong ones.
        // For [80, 70000] ok stays true after 80 and turns false at 70000. A number too large for
        // int64 arrives negative and fails p >= 0.
        for (auto p : ok ? intList(ports) : std::vector<std::int64_t>{})
            ok = ok && p >= 0 && p <= 65535;
        if (!ok)
            fail(o.at("port"), "expected a port number or a list of port numbers");
    }
    o.boolean("ip_is_private");
    for (const auto& set : o.strings("rule_set"))
        requireTag(tags.ruleSets, set, o.at("rule_set"), "rule set");
    static constexpr std::string_view protocols[] = {"tls",        "http", "quic", "dns", "stun",
                                                     "bittorrent", "dtls", "ssh",  "rdp", "ntp"};
    for (const auto& protocol : o.strings("protocol")) {
        if (!oneOf(protocol, protocols))
            fail(o.at("protocol"), "unknown protocol " + quote(protocol));
    }
    static constexpr std::string_view actions[] = {"route", "reject", "sniff", "hijack-dns", "resolve"};
    // A rule without an action counts as "route" and so needs an outbound. Under any other action
    // "outbound" is not asked for and is refused as unknown.
    std::string action = o.choice("action", actions, false, "rule action").value_or("route");
    if (action == "route") {
        auto outbound = o.string("outbound", true);
        requireTag(tags.outbounds, *outbound, o.at("outbound"), "outbound");
        o.string("override_address");
        o.port("override_port");
    } else if (action == "resolve") {
        if (auto server = o.string("server"))
            requireTag(tags.dnsServers, *server, o.at("server"), "DNS server");
    }
    o.done();
}

// The names the outbounds dial go to this DNS server: its tag, or an object with the tag as "server"
// and the lookups' own strategy (which the DNS section's strategy otherwise replaces).
// With two DNS servers or more the core names no default for an outbound's names: from 1.13 a document
// that leaves it to the core fails at start.
void checkDomainResolver(Object& route, const Tags& tags) {
    const Json* resolver = route.get("default_domain_resolver");
    if (!resolver) {
        if (tags.dnsServers.size() >= 2)
            fail(route.at("default_domain_resolver"), "missing, and needed with two DNS servers or more");
        return;
    }
    if (!resolver->is_object()) {
        // Asks for the same key a second time, which is harmless as the known keys are a set. It
        // is done for the type check: a number or a list ends here as "expected a string".
        if (auto server = route.string("default_domain_resolver"))
            requireTag(tags.dnsServers, *server, route.at("default_domain_resolver"), "DNS server");
        return;
    }
    Object r(*resolver, route.at("default_domain_resolver"));
    if (auto server = r.string("server", true))
        requireTag(tags.dnsServers, *server, r.at("server"), "DNS server");
    r.choice("strategy", kDomainStrategies, false, "domain strategy");
    r.done();
}

void checkRoute(const Json& value, const std::string& path, Tags& tags) {
    Object o(value, path);
    // The rule sets first: rules name them.
    o.list("rule_set",
           [&](const Json& set, const std::string& setPath) { checkRuleSet(set, setPath, tags); });
    // Runs after the inbounds, outbounds, DNS servers and rule sets have left their tags, since a
    // rule may refer to all four kinds.
    o.list("rules", [&](const Json& rule, const std::string& rulePath) { checkRule(rule, rulePath, tags); });
    if (auto final = o.string("final"))
        requireTag(tags.outbounds, *final, o.at("final"), "outbound");
    o.boolean("auto_detect_interface");
    // Works on this same Object, so that default_domain_resolver is marked as known before done()
    // runs.
    checkDomainResolver(o, tags);
    o.done();
}

} // namespace

// The pointer leads into object itself, so it holds only while that object lives and is not
// changed.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

namespace {

// One value of T or a list of them; members of another type are passed over.
template <typename T> std::vector<T> listable(const Json* value, bool (Json::*is)() const noexcept) {
    // is tests the type ahead of each get: ["a", 1] read as strings yields just "a", where get on
    // the number would throw.
    std::vector<T> out;
    if (value && (value->*is)())
        out.push_back(value->get<T>());
    else if (value && value->is_array())
        for (const auto& v : *value)
            if ((v.*is)())
                out.push_back(v.get<T>());
    return out;
}

} // namespace

std::vector<std::string> stringList(const Json* value) {
    return listable<std::string>(value, &Json::is_string);
}

// Fractional numbers are passed over, so [80, 80.5] yields 80 alone. An unsigned number beyond
// int64 comes out negative, so a caller that needs a range must test it.
std::vector<std::int64_t> intList(const Json* value) {
    return listable<std::int64_t>(value, &Json::is_number_integer);
}

// Adds up pairs of a number and a unit: "1h30m" is 1 * 3600000 + 30 * 60000 = 5400000. Signs,
// spaces and a number without a unit are malformed, so "90" gives nothing, and neither does "0".
std::optional<std::int64_t> parseDuration(std::string_view text) {
    // Milliseconds per unit.
    static constexpr std::pair<std::string_view, double> units[] = {
        {"ns", 1e-6}, {"us", 1e-3}, {"ms", 1.0}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}};
    if (text.empty())
        return std::nullopt;
    double total = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        while (pos < text.size() && ((text[pos] >= '0' && text[pos] <= '9') || text[pos] == '.'))
            ++pos;
        const auto number = text.substr(start, pos - start);
        // Refuses an empty run, a lone point and more than one point, as in "1.2.3s". A leading
        // point is fine: ".5s" is 500.
        if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
            return std::nullopt;
        // No exceptions and no locale: a number beyond a double is malformed, not a crash.
        double value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc() || end != number.data() + number.size())
            return std::nullopt;
        std::size_t unitStart = pos;
        // Takes the whole run of letters before the lookup, so "ms" is never read as "m" with a
        // stray "s". The cast is needed because isalpha is undefined for negative char values.
        while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos])))
            ++pos;
        std::string_view unit = text.substr(unitStart, pos - unitStart);
        auto it =
            std::find_if(std::begin(units), std::end(units), [&](const auto& u) { return u.first == unit; });
        if (it == std::end(units))
            return std::nullopt;
        total += value * it->second;
    }
    // The sum can overflow to infinity even when each number fits a double. The limit of 9e15 lies
    // below 2^53, where a double still holds every whole millisecond, and well within the range of
    // llround's result.
    if (!std::isfinite(total) || total > 9e15)
        return std::nullopt;
    // Rounds to the nearest millisecond, so "1600us" gives 2.
    return std::int64_t(std::llround(total));
}

void checkConfig(const Json& document) {
    // The empty path keeps a prefix out of messages about the document itself, and members get
    // paths such as "dns" or "outbounds[0]".
    Object top(document, "");
    Tags tags;
    // Every section is optional, so an empty object passes the check.
    if (const Json* log = top.get("log"))
        checkLog(*log, "log");
    if (const Json* experimental = top.get("experimental"))
        checkExperimental(*experimental, "experimental");
    // Inbounds and outbounds before the sections that name them, whatever the document's order.
    top.list("inbounds", [&](const Json& v, const std::string& p) { checkInbound(v, p, tags); });
    top.list("outbounds", [&](const Json& v, const std::string& p) { checkOutbound(v, p, tags); });
    // Comes before the route, whose rules and default_domain_resolver refer to DNS server tags and
    // whose need for a resolver depends on how many servers there are.
    if (const Json* dns = top.get("dns"))
        checkDns(*dns, "dns", tags);
    if (const Json* route = top.get("route"))
        checkRoute(*route, "route", tags);
    top.done();
}

// ".." is refused anywhere in the name, not only as a whole name: "a..b" fails, "a.b" passes.
bool isPlainName(std::string_view name) {
    return name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// The order counts: both screens look at the raw text before the parser sees it, and the document
// is returned only after checkConfig has accepted it.
Json parseConfig(std::string_view text) {
    // The core's reader refuses a byte-order mark, which this parser would pass over.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        throw ConfigError("config: malformed JSON: a UTF-8 byte-order mark before the document");
    // Before the parser: a deeply nested text costs it time and memory out of all proportion.
    if (nestsTooDeeply(text))
        throw ConfigError("config: malformed JSON: nested deeper than " + std::to_string(kMaxNesting) +
                          " levels");
    Json document;
    try {
        document = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) { // parse_error, and out_of_range for a number beyond a double
        std::string reason = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the prefix.
        if (auto close = reason.find("] "); close != std::string::npos)
            reason = reason.substr(close + 2);
        throw ConfigError("config: malformed JSON: " + reason);
    }
    // Stands outside the try block, so a ConfigError from the check reaches the caller with its
    // own path and without the "malformed JSON" wording.
    checkConfig(document);
    return document;
}

// Runs the full parse and check and drops the document. Only a ConfigError becomes a line; any
// other exception, such as std::bad_alloc, goes on to the caller.
std::optional<std::string> configError(std::string_view text) {
    try {
        parseConfig(text);
        return std::nullopt;
    } catch (const ConfigError& e) {
        return std::string(e.what());
    }
}

} // namespace tavrin::coreconfig
