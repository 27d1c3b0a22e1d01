#pragma once

// The provider's in-memory state: accounts with their devices and recovery phrases, sessions, sign-in
// codes, support threads, the announcement, the route lists, the configuration documents and the bytes
// of the manifest host, starting from the test internet's world (test_world.h). Answers API requests
// as the provider does, error envelopes included.

#include "http_front.h"
#include "signed_manifests.h"
#include "test_world.h"

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tavrin::stub {

using Json = nlohmann::ordered_json;

Response jsonResponse(int status, const Json& body);
// The provider's error envelope: {"detail": detail}.
Response errorResponse(int status, const Json& detail);
Response coded(int status, const char* code, const char* message);

class ProviderState {
public:
    // The world's answers, with the default world's nodes (and fresh credentials) until setWorld.
    ProviderState();

    // Makes world the starting point (nodes without credentials get fresh ones) and resets to it.
    void setWorld(Json world);
    const Json& world() const { return _world; }

    Response handleApi(const Request& request);
    Response handleManifestHost(const Request& request);

    // Control: seeds or replaces parts of the state (keys as in toJson), resets it, revokes sessions.
    void seed(const Json& patch);
    void reset();
    Json toJson() const;
    // Revokes every session matching one of "token", "telegram_id", "device_id"; returns how many.
    int revoke(const Json& which);
    // Adds a support reply ("out") to the device's thread; returns its id.
    std::int64_t addSupportReply(const QString& deviceId, const QString& body);
    // Marks the device as linked to the account through the chat bot (what claim-linked takes over).
    void link(const QString& deviceId, std::int64_t telegramId);
    // Serves each file's bytes at /rule-set/<its name> on the manifest host, across resets.
    void setRuleSets(std::map<QString, QByteArray> files) { _ruleSets = std::move(files); }

private:
    struct Device {
        QString name;
        QString platform;
        QDateTime lastSeen;
    };
    struct Account {
        std::int64_t telegramId = 0;
        bool anonymous = true;
        QString recoveryPhrase; // normal form, empty when none issued
        std::map<QString, Device> devices;
        QDateTime createdAt;
    };
    struct Session {
        std::int64_t telegramId = 0;
        QString deviceId;
        QDateTime expiresAt;
        bool revoked = false;
    };
    struct SupportMessage {
        std::int64_t id = 0;
        QString direction;
        QString body;
        QDateTime createdAt;
    };
    struct Thread {
        std::int64_t threadId = 0;
        QString status = QStringLiteral("open");
        std::vector<SupportMessage> messages;
    };

    Response signIn(std::int64_t telegramId, const QString& deviceId, const Json& body);
    Account& newAccount(bool anonymous);
    Account& ensureAccount(std::int64_t id);
    Account* account(std::int64_t id);
    // The session of the request, or the error answer for a missing, unknown, revoked or foreign one.
    std::optional<Response> authorise(const Request& request, std::int64_t pathUser, const Session** session);
    Json deviceJson(const QString& id, const Device& device, bool current) const;
    // Signs the world's manifest afresh, its sequence the first after a reset.
    void publishWorldManifest();

    Json _world;

    std::map<std::int64_t, Account> _accounts;
    std::map<QString, Session> _sessions;   // by token
    std::map<QString, std::int64_t> _codes; // one-time sign-in codes
    std::map<QString, std::int64_t> _links; // device id -> linked account
    std::map<QString, Thread> _threads;     // by device id
    std::optional<Json> _announcement;
    Json _routeLists;                             // "ru-direct", "blocked-extra", "ru-apps"
    std::map<std::string, Json> _profiles;        // by telegram id text, "*" for every user
    std::map<QString, QByteArray> _manifestFiles; // path -> bytes on the manifest host
    std::map<QString, QByteArray> _ruleSets;      // file name -> bytes under /rule-set/
    ManifestPublisher _manifests;                 // signs what /api/v2/manifest serves
    std::vector<Json> _diagnostics;               // reports received
    std::int64_t _nextAccount = 100001;
    std::int64_t _nextMessage = 1;
    std::int64_t _nextThread = 1;
};

QString normalizePhrase(const QString& text);

} // namespace tavrin::stub
