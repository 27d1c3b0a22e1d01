#pragma once

// Gives the engine a verified profile for the signed-in user: the API's configuration answer merged
// with the live signed manifest, else a cached profile, else the answer merged with the bootstrap
// manifest the application carries. Owns the per-user profile cache (current and previous, written
// only once a tunnel through the profile has been confirmed), stored protected for the current user.

#include "base/clock.h"
#include "base/json.h"
#include "models/signed_node_manifest.h"
#include "models/vpn_profile.h"
#include "services/manifest_verifier.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

class ApiClient;
class PreferenceStore;

struct VpnConfigRefreshResult {
    VpnProfile profile;
    bool fromNetwork = false;
    bool changed = false;
    bool fromCache = false;
    bool freshRejected = false;
    bool fromBootstrap = false;
};

class VpnConfigService {
public:
    static constexpr Millis kManifestLimit{10000};
    static constexpr auto kBootstrapAsset = "manifest/bootstrap_signed_manifest.json";

    struct HttpAnswer {
        int status = 0;
        QByteArray body;
    };

    // What the service reaches out to; each left empty takes the production default.
    struct Dependencies {
        // The configuration answer of the user (default: the API client's configuration request).
        std::function<QCoro::Task<Json>(QString telegramId)> fetchConfig;
        // A plain GET without the API's headers; raises on a transport failure (default: the HTTP client
        // factory with a 10-second limit on the whole request).
        std::function<QCoro::Task<HttpAnswer>(QString url)> httpGet;
        // The verifier (default: ManifestVerifier::fromAssets with the clock below).
        std::function<ManifestVerifier()> makeVerifier;
        // The bootstrap manifest's text (default: the application's asset).
        std::function<QByteArray()> bootstrapManifest;
        PreferenceStore* store = nullptr; // default: the process-wide store
        const Clock* clock = nullptr;     // default: the system clock
        Scheduler* scheduler = nullptr;   // default: the system scheduler
    };

    // The live manifest at the build's manifest URL, everything else from the production defaults.
    explicit VpnConfigService(ApiClient& api);
    VpnConfigService(ApiClient& api, QString manifestUrl, Dependencies deps);

    static QString defaultManifestUrl();

    const QString& manifestUrl() const { return _manifestUrl; }
    const std::optional<QString>& telegramId() const { return _telegramId; }
    void setTelegramId(QString telegramId) { _telegramId = std::move(telegramId); }
    // Forgets the user; the user's cached profiles stay for the next sign-in.
    void clearTelegramId() { _telegramId.reset(); }

    // Raises "No telegram ID" without a user, and whatever failure no fallback covers.
    QCoro::Task<VpnConfigRefreshResult> refreshProfile(bool force);

    QCoro::Task<std::optional<VpnProfile>> getCurrentValidProfile();
    QCoro::Task<std::optional<VpnProfile>> getPreviousValidProfile();
    QCoro::Task<std::optional<VpnProfile>> getLegacyCachedProfile();
    // The first that exists of the current, previous and legacy cached profile.
    QCoro::Task<std::optional<VpnProfile>> getCachedProfile();

    // Called once a tunnel through profile is confirmed: the current value moves to previous unchanged
    // (protected if it was still plain), profile becomes current.
    QCoro::Task<void> promoteProfileAfterHealthCheck(VpnProfile profile);

    static VpnProfile mergeProfileWithManifestPolicy(const VpnProfile& profile,
                                                     const SignedNodeManifest& manifest);

    // A configuration answer (or cached value) as a profile with usable endpoints; raises otherwise.
    static VpnProfile profileFromApiResponse(const Json& map);

    static QString currentKey(const QString& telegramId);
    static QString previousKey(const QString& telegramId);
    static QString legacyKey(const QString& telegramId);

private:
    std::optional<VpnProfile> profileFromCache(const QString& key);
    QCoro::Task<VpnProfile> mergeWithSignedManifestPolicy(VpnProfile profile);
    std::optional<VpnProfile> mergeWithBootstrapManifest(const VpnProfile& profile);
    ManifestVerifier* resolveManifestVerifier();
    QCoro::Task<std::optional<QByteArray>> fetchManifestBody();

    ApiClient* _api;
    QString _manifestUrl;
    Dependencies _deps;
    std::optional<ManifestVerifier> _verifier;
    std::optional<QString> _telegramId;
};

} // namespace tavrin
