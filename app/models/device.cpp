/*
 * Reads one account device from JSON, accepting more than one spelling for some keys. The device
 * id is read first because it alone decides whether there is a device at all; the other members
 * may stay empty, absent or false.
 */
#include "models/device.h"

namespace tavrin {

namespace {

// The first non-empty trimmed text form among keys; empty when none has one.
QString text(const Json& json, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        // A key that is present but blank does not end the search; the next spelling still gets
        // its turn.
        if (const Json* value = json::find(json, key)) {
            if (QString form = json::textForm(*value).trimmed(); !form.isEmpty())
                return form;
        }
    }
    return QString();
}

// Only a JSON boolean counts: the number 1, the string "true" and a missing key all give false.
bool isTrue(const Json& json, std::string_view key) {
    const Json* value = json::find(json, key);
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace

std::optional<Device> Device::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    Device device;
    device.deviceId = text(json, {"device_id", "deviceId"});
    if (device.deviceId.isEmpty())
        return std::nullopt;
    device.name = text(json, {"device_name", "name"});
    device.platform = text(json, {"platform"});
    const QString seen = text(json, {"last_seen_at", "lastSeenAt"});
    if (!seen.isEmpty())
        device.lastSeenAt = json::parseIsoTime(seen);
    device.isCurrent = isTrue(json, "current") || isTrue(json, "is_current");
    return device;
}

} // namespace tavrin
