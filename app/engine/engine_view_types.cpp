/*
 * Builds the view values from model objects and answers the texts that a view does not store.
 * Those getters rebuild a VpnEndpoint from the stored fields on each call and let the model or
 * endpointOrder work out the text.
 */
#include "engine/engine_view_types.h"

#include "engine/endpoint_order.h"

namespace tavrin {

EndpointView::EndpointView(const VpnEndpoint& endpoint) : _f(endpoint.fields()) {}

QString EndpointView::serverTitleKey() const {
    return endpoint().serverTitleKey();
}

QString EndpointView::displayLocationKey() const {
    return endpoint().displayLocationKey();
}

QString EndpointView::transportKey() const {
    return endpointOrder::transportKeyFor(endpoint()).value_or(QString());
}

QString EndpointView::flag() const {
    return endpoint().flag();
}

QString EndpointView::label() const {
    const VpnEndpoint e = endpoint();
    return endpointOrder::endpointLabel(&e);
}

QVariant EndpointView::wrap(const std::optional<VpnEndpoint>& endpoint) {
    // An absent endpoint must become an invalid QVariant, since a default EndpointView would reach
    // QML as a real value.
    if (!endpoint)
        return QVariant();
    return QVariant::fromValue(EndpointView(*endpoint));
}

ServerEntryView::ServerEntryView(const ServerCatalogEntry& entry)
    : _serverIp(entry.serverIp()), _location(entry.location()), _flag(entry.flag()),
      _ordinal(entry.ordinal()), _endpoint(entry.endpoint()) {}

} // namespace tavrin
