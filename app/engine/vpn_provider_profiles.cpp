// The profile in use: refresh and adoption, the pending candidate and its promotion, the stored
// endpoint selection, and the classes of profile and sign-in errors.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"
#include "runtime/runtime_session_log.h"

#include <algorithm>

namespace tavrin {

namespace {

// Brings a profile from the config service into the provider and keeps the user's endpoint choice
// valid while the endpoint list changes. refreshVpnConfig awaits the service, sorts the result
// into network profile or fallback, and hands it to _applyVpnProfile, which swaps _profile,
// repairs _selectedEndpointId and rebinds _activeEndpoint. A network profile also waits in
// _pendingProfile until _promotePendingProfileCandidate passes it back to the service. The member
// coroutines here hold a copy of _life and test it after an await before they touch members,
// because the provider may be gone by then.
bool hasProtocol(const QList<VpnEndpoint>& endpoints, const QString& protocol) {
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const VpnEndpoint& e) { return e.protocol() == protocol; });
}

} // namespace

QCoro::Task<VpnConfigRefreshResult> VpnProvider::refreshVpnConfig(bool force, bool notify) {
    const auto life = _life;
    const auto source = _vpnConfigService;
    const Millis started = _clock.monotonic();
    ++_refreshesInFlight;
    std::optional<VpnConfigRefreshResult> result;
    std::exception_ptr failure;
    try {
        result = co_await source->refreshProfile(force);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!life->alive) {
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
    _logTelemetry(QStringLiteral("perf profile_load_ms=%1 force=%2")
                      .arg((_clock.monotonic() - started).count())
                      .arg(boolText(force)));
    // The waiter resumes its connect on this stack: open it only once the profile is adopted.
    const bool last = --_refreshesInFlight <= 0;
    // exchange empties the member before set() runs, because set() may resume code that looks at
    // or replaces _profileLoadWaiter.
    auto openWaiter = [&] {
        if (!last)
            return;
        _refreshesInFlight = 0;
        if (_profileLoadWaiter)
            std::exchange(_profileLoadWaiter, std::nullopt)->set();
    };
    if (failure) {
        openWaiter();
        std::rethrow_exception(failure);
    }
    if (_disposed) {
        openWaiter();
        co_return std::move(*result);
    }

    const VpnConfigRefreshResult& r = *result;
    // Order matters: a rejected or bootstrap result is named as such before the general cache
    // test. Every branch but the last drops an earlier candidate, so only a profile straight from
    // the network can be promoted.
    if (r.freshRejected) {
        _pendingProfile.reset();
        _logState(QStringLiteral("profile_candidate_rejected reason=no_enabled_endpoints"));
    } else if (r.fromBootstrap) {
        _pendingProfile.reset();
        _logState(QStringLiteral("profile_bootstrap_fallback"));
    } else if (!r.fromNetwork || r.fromCache) {
        _pendingProfile.reset();
        _logState(QStringLiteral("profile_fallback_current"));
    } else {
        _pendingProfile = r.profile;
        _logState(QStringLiteral("profile_candidate_loaded"));
    }
    // True for just the results that reached the last branch above; _applyVpnProfile therefore
    // treats the others as fallback and doesn't write their substitute selection to the
    // preferences.
    const bool fresh = r.fromNetwork && !r.fromCache && !r.fromBootstrap && !r.freshRejected;
    _applyVpnProfile(r.profile, !fresh);
    _profileRefreshedAt = _clock.now();

    const bool degraded = r.fromCache || r.fromBootstrap;
    if (degraded && !_messageKey) {
        _profileWarningKey = message_keys::kWarningProfileRefreshFailed;
        _configErrorCategory = QStringLiteral("degraded_profile");
    } else if (!degraded && _profileWarningKey == message_keys::kWarningProfileRefreshFailed) {
        _profileWarningKey.reset();
        _configErrorCategory.reset();
    }
    if (notify)
        _notify();
    openWaiter();
    co_return std::move(*result);
}

void VpnProvider::_applyVpnProfile(const VpnProfile& newProfile, bool fromFallback) {
    // A fallback profile may lack the endpoint the user chose, in which case a substitute is used
    // and the chosen id is held. The first network profile puts that id back before the checks
    // below decide whether it still exists.
    if (!fromFallback && _heldSelectionId) {
        _logEndpoint(QStringLiteral("selection restored after cache fallback id=%1 was=%2")
                         .arg(*_heldSelectionId, _selectedEndpointId.value_or(QStringLiteral("null"))));
        _selectedEndpointId = std::exchange(_heldSelectionId, std::nullopt);
    }
    std::optional<VpnEndpoint> previousSelected;
    // Looked up before _profile is replaced: the new list may no longer hold this id, and its
    // server address is needed to find a neighbour.
    if (_profile && _selectedEndpointId)
        previousSelected = endpointOrder::findById(_profile->allEndpoints(), *_selectedEndpointId);

    _profile = newProfile;
    const QList<VpnEndpoint> enabled = newProfile.enabledEndpoints();
    _nativeVpn->updateProfileAvailability(hasProtocol(enabled, QStringLiteral("hysteria2")) ||
                                              !newProfile.hysteria2Link().value_or(QString()).isEmpty(),
                                          hasProtocol(enabled, QStringLiteral("vless")) ||
                                              !newProfile.vlessLink().isEmpty());

    if (enabled.isEmpty()) {
        _activeEndpoint.reset();
        _tryingEndpoint.reset();
        _selectedEndpointId.reset();
        return;
    }

    // For example, if the selected id is gone and two enabled endpoints share its server IP, the
    // choice is made between those two; with no such match, it's made among all enabled ones.
    if (_selectedEndpointId && endpointOrder::indexOfId(enabled, *_selectedEndpointId) < 0) {
        const QString oldId = *_selectedEndpointId;
        QList<VpnEndpoint> candidates;
        if (previousSelected)
            for (const auto& e : enabled)
                if (e.serverIp() == previousSelected->serverIp())
                    candidates << e;
        const bool sameServer = !candidates.isEmpty();
        const VpnEndpoint carried =
            *endpointOrder::highestPriorityEndpoint(sameServer ? candidates : enabled);
        _selectedEndpointId = carried.id();
        _logEndpoint(QStringLiteral("selected endpoint gone id=%1 carried=%2 priority=%3 scope=%4 source=%5")
                         .arg(oldId, carried.id())
                         .arg(carried.priority())
                         .arg(sameServer ? QStringLiteral("same_server") : QStringLiteral("best_node"),
                              fromFallback ? QStringLiteral("cache_fallback") : QStringLiteral("profile")));
        // A substitute from a fallback profile stays in memory only, since the next network
        // profile may bring the chosen endpoint back. The first held id wins over later ones, so a
        // chain of substitutions A to B to C still restores A.
        if (!fromFallback)
            _saveSelectedEndpointId(carried.id());
        else if (!_heldSelectionId)
            _heldSelectionId = oldId;
    }

    startDetached(_restoreSelectedEndpointIdIfNeeded(), QStringLiteral("restore_selected_endpoint"));

    // Rebinds the running endpoint to its record in the new list. An equal id wins wherever it
    // stands in the list; otherwise the first entry with the same protocol and server IP is taken,
    // and with neither the old record stays.
    if (_status.state() == VpnState::connected && _activeEndpoint) {
        const VpnEndpoint old = *_activeEndpoint;
        const VpnEndpoint* byId = nullptr;
        const VpnEndpoint* byAddress = nullptr;
        for (const auto& e : enabled) {
            if (!byId && e.id() == old.id())
                byId = &e;
            if (!byAddress && e.protocol() == old.protocol() && e.serverIp() == old.serverIp())
                byAddress = &e;
        }
        if (byId)
            _activeEndpoint = *byId;
        else if (byAddress)
            _activeEndpoint = *byAddress;
    }
}

QCoro::Task<void> VpnProvider::_restoreSelectedEndpointIdIfNeeded() {
    const auto life = _life;
    try {
        co_await _loadSelectedProtocol();
        if (!life->alive || _disposed)
            co_return;
        if (_selectedEndpointId || _rawEnabledEndpoints().isEmpty())
            co_return;
        const auto stored = _prefs.getString(QLatin1String(kSelectedEndpointIdKey));
        if (!stored)
            co_return;
        for (const auto& e : _rawEnabledEndpoints()) {
            // A stored id that matches no enabled endpoint selects nothing and stays in the
            // preferences.
            if (e.id() != *stored)
                continue;
            _selectedEndpointId = e.id();
            _settingsService.migrateSelectedProtocolFromEndpoint(e.configLink(), e.id(), e.protocol());
            _selectedProtocol =
                endpointOrder::normalizeSelectedProtocol(_settingsService.getSelectedProtocol());
            _notify();
            break;
        }
    } catch (...) {
        if (life->alive)
            _logEndpoint(QStringLiteral("selected endpoint restore failed"));
    }
}

void VpnProvider::_saveSelectedEndpointId(const QString& id) {
    try {
        _prefs.setString(QLatin1String(kSelectedEndpointIdKey), id);
    } catch (...) {
        _logEndpoint(QStringLiteral("selected endpoint persistence failed"));
    }
}

void VpnProvider::_forgetSelectedEndpointId() {
    try {
        _prefs.remove(QLatin1String(kSelectedEndpointIdKey));
    } catch (...) {
        _logEndpoint(QStringLiteral("selected endpoint persistence failed"));
    }
}

QCoro::Task<void> VpnProvider::_promotePendingProfileCandidate() {
    if (!_pendingProfile)
        co_return;
    const auto life = _life;
    const auto source = _vpnConfigService;
    // A copy, because _pendingProfile can be replaced or reset while the service is working on the
    // candidate.
    const VpnProfile candidate = *_pendingProfile;
    bool promoted = true;
    try {
        co_await source->promoteProfileAfterHealthCheck(candidate);
    } catch (...) {
        promoted = false;
    }
    if (!life->alive)
        co_return;
    _logState(promoted ? QStringLiteral("profile_promoted reason=health_check_passed")
                       : QStringLiteral("profile_promote_failed reason=cache_write_failed"));
    _pendingProfile.reset();
}

void VpnProvider::_scheduleBackgroundConfigRefresh(bool force) {
    // The lambda captures nothing and takes its inputs as parameters: a coroutine keeps parameters
    // in its frame, while captures would live in the lambda object, which is gone once this method
    // returns.
    auto refresh = [](VpnProvider* self, bool forced) -> QCoro::Task<void> {
        try {
            co_await self->_refreshProfileForSession(forced, true);
        } catch (...) {
            // The background refresh never reports: the next connect refreshes again.
        }
    };
    startDetached(refresh(this, force), QStringLiteral("background_config_refresh"));
}

bool VpnProvider::_hasFreshConnectProfile() const {
    return _profile && _profileRefreshedAt &&
           _profileRefreshedAt->msecsTo(_clock.now()) < kFreshProfileAge.count();
}

// Takes the most specific label available: the server's own code, then the HTTP status, then
// network for status 0. An ApiException with status 503 and a blank code gives api_503.
QString VpnProvider::configErrorCategoryFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        const QString code = e.code().value_or(QString()).trimmed();
        if (!code.isEmpty())
            return code;
        if (e.statusCode() != 0)
            return QStringLiteral("api_%1").arg(e.statusCode());
        return QStringLiteral("network");
    } catch (...) {
        const QString kind = RuntimeSessionLog::safeError(std::current_exception());
        if (kind.contains(QLatin1String("Format")) || kind.contains(QLatin1String("Type")))
            return QStringLiteral("parser");
        return QStringLiteral("unexpected_") + kind;
    }
}

// 401 and 403 count whatever the code says. A 404 needs one of the three listed codes, compared
// trimmed and in upper case, so a 404 with no code leaves the session standing.
bool VpnProvider::isConfirmedSessionInvalid(const ApiException& e) {
    if (e.statusCode() == 401 || e.statusCode() == 403)
        return true;
    if (e.statusCode() != 404)
        return false;
    const QString code = e.code().value_or(QString()).trimmed().toUpper();
    return code == QLatin1String("USER_NOT_FOUND") || code == QLatin1String("SESSION_NOT_FOUND") ||
           code == QLatin1String("INVALID_OR_EXPIRED_SESSION");
}

} // namespace tavrin
