#include "config_check.h"

#include "schema/config_schema.h"

#include <nlohmann/json.hpp>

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
        if (namesFilePath(item, key == "transport"))
            return true;
    }
    return false;
}

} // namespace

bool acceptableCoreConfig(std::string_view document) {
    try {
        // The schema refuses keys it does not know; the file check still holds should it learn some.
        return !namesFilePath(coreconfig::parseConfig(document), false);
    } catch (const coreconfig::ConfigError&) {
        return false;
    }
}

} // namespace tavrin::service
