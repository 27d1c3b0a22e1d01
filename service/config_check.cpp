#include "config_check.h"

#include "core_config_check/config_schema.h"
#include "core_config_check/ip_prefix.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace tavrin::service {

namespace {

using Json = nlohmann::ordered_json;

bool namesFilePath(const Json& value, bool insideTransport) {
    if (value.is_array()) {
        for (const auto& item : value) {
            if (namesFilePath(item, false))
                return true;
        }
        return false;
    }
    if (!value.is_object())
        return false;
    for (const auto& [key, item] : value.items()) {
        // A transport's "path" is the HTTP path of a WebSocket or upgrade request, not a file; every
        // other "path" (cache file, local rule set) is one.
        if (key == "path" && !insideTransport)
            return true;
        if (key.ends_with("_path") || key == "output" || key == "external_ui" || key == "directory")
            return true;
        // Tags and adapter names become file names of the core.
        if ((key == "tag" || key == "interface_name") &&
            (!item.is_string() || !coreconfig::isPlainName(item.get_ref<const std::string&>())))
            return true;
        if (namesFilePath(item, key == "transport"))
            return true;
    }
    return false;
}

bool isLoopback(const coreconfig::IpAddress& ip) {
    if (!ip.v6)
        return ip.bytes[0] == 127;
    static const auto ipv6Loopback = coreconfig::parseIp("::1");
    return ip == ipv6Loopback;
}

// Every inbound but the tun adapter listens on a socket; from the service it serves this machine only.
bool listensBeyondLoopback(const Json& document) {
    const Json* inbounds = coreconfig::member(document, "inbounds");
    if (!inbounds)
        return false;
    for (const auto& inbound : *inbounds) {
        const Json* type = coreconfig::member(inbound, "type");
        if (type && *type == "tun")
            continue;
        const Json* listen = coreconfig::member(inbound, "listen");
        const auto ip = listen && listen->is_string()
                            ? coreconfig::parseIp(listen->get_ref<const std::string&>())
                            : std::nullopt;
        if (!ip || !isLoopback(*ip))
            return true;
    }
    return false;
}

} // namespace

bool acceptableCoreConfig(std::string_view document) {
    try {
        // The schema refuses keys it does not know; the file and listen checks still hold should it
        // learn some.
        const auto parsed = coreconfig::parseConfig(document);
        return !namesFilePath(parsed, false) && !listensBeyondLoopback(parsed);
    } catch (const std::exception&) {
        // Whatever the document is, a refusal: never an exception through the command loop.
        return false;
    }
}

} // namespace tavrin::service
