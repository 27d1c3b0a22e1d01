/*
 * Answers the provider's API and manifest host from tables held in memory: handleApi and
 * handleManifestHost match a request's path and method against them and build the reply. A world
 * document is the base: setWorld stores it, and reset empties the tables, publishes a manifest
 * from the world and applies its provider section through seed. The sign-in paths meet in signIn,
 * which records the device and issues a bearer token; authorise checks that token for the user,
 * config, device-revoke and claim-linked paths, while support, diagnostics, announcement and route
 * lists need no session. Call setWorld or reset before seed, since both wipe seeded tables.
 */
#include "provider_state.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace tavrin::stub {

namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
std::string st(const QString& s) {
    return s.toStdString();
}

// Converted to UTC first, so the text ends in Z and does not depend on the machine's time zone.
QString iso(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// The result has two hex digits per byte: 32 bytes give a 64-character token. The buffer starts
// uninitialised and is filled in whole 4-byte words, so bytes must be a multiple of 4, as the
// callers' 32 and 16 are.
QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

// The body as a JSON object; an empty object for a blank or malformed body.
Json bodyObject(const Request& request) {
    // The false argument makes a parse error return a discarded value instead of throwing, so a
    // bad body later shows up as a missing field.
    Json parsed = Json::parse(request.body.toStdString(), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

// Absent, not a string, and blank after trimming all give nullopt, so a device_id of two spaces
// gets the same 422 as none at all. Callers never receive an empty string.
std::optional<QString> stringField(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    QString text = qs(it->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Takes an integer or a string that holds one, so 100001 and "100001" read alike. A fraction such
// as 5.5, a boolean or other text gives nullopt.
std::optional<std::int64_t> intField(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_string()) {
        bool ok = false;
        const qint64 v = qs(it->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return v;
    }
    return std::nullopt;
}

// The FastAPI-style validation envelope for a missing body field.
Response missingField(const char* where, const char* field) {
    return errorResponse(422, Json::array({{{"loc", Json::array({where, field})},
                                            {"msg", "field required"},
                                            {"type", "value_error.missing"}}}));
}

// Each word must be plain lowercase a-z. A phrase is stored as these words joined by single
// spaces, and the login compares it with normalised input; a capital or a hyphen in a word would
// make its phrase impossible to match.
const QStringList kPhraseWords = {
    QStringLiteral("amber"),  QStringLiteral("birch"),   QStringLiteral("cedar"),   QStringLiteral("delta"),
    QStringLiteral("ember"),  QStringLiteral("fjord"),   QStringLiteral("glade"),   QStringLiteral("harbor"),
    QStringLiteral("island"), QStringLiteral("juniper"), QStringLiteral("kestrel"), QStringLiteral("lagoon"),
    QStringLiteral("meadow"), QStringLiteral("nectar"),  QStringLiteral("orchid"),  QStringLiteral("pebble")};

} // namespace

// Brings typed and stored phrases to one form: lowercase runs of a-z and 0-9 with one space
// between. " Amber-BIRCH,  cedar" becomes "amber birch cedar". Any other character counts as a
// separator, so text without a Latin letter or digit comes out empty.
QString normalizePhrase(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    return text.trimmed().toLower().split(separators, Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

Response jsonResponse(int status, const Json& body) {
    Response r;
    r.status = status;
    // dump() throws on a string that is not valid UTF-8, so text placed in a reply has to be UTF-8
    // already.
    r.body = QByteArray::fromStdString(body.dump());
    return r;
}

// The detail may be a plain string, an object with a code (see coded) or the list from
// missingField; the client finds it under the same key in each case.
Response errorResponse(int status, const Json& detail) {
    return jsonResponse(status, Json{{"detail", detail}});
}

Response coded(int status, const char* code, const char* message) {
    return errorResponse(status, Json{{"code", code}, {"message", message}});
}

// A default world that cannot be read is a warning, not a failure: the state starts with an empty
// node list, and setWorld can still supply another world later.
ProviderState::ProviderState() {
    QString error;
    auto world = tools::readWorld(tools::defaultWorldFile(), &error);
    if (!world)
        qWarning("provider_stub: %s", qPrintable(error));
    setWorld(world.value_or(Json{{"nodes", Json::array()}}));
}

void ProviderState::setWorld(Json world) {
    // Secrets are completed before the world is stored, because reset() builds the manifest from
    // _world straight away.
    tools::completeWorldSecrets(world);
    _world = std::move(world);
    reset();
}

// Starts the publisher afresh and puts the result at the manifest path, replacing whatever was
// served there. If publishing fails, a placeholder made from the same body is served, so the path
// has an answer either way.
void ProviderState::publishWorldManifest() {
    const Json body = tools::worldManifestBody(_world);
    _manifests.reset();
    QString error;
    _manifestFiles[QStringLiteral("/api/v2/manifest")] =
        _manifests.publish(body, Json::object(), &error).value_or(ManifestPublisher::placeholder(body));
}

// Returns to the state the world describes. _world and _ruleSets are kept, so nodes replaced
// through seed outlast a reset, and so do the rule sets.
void ProviderState::reset() {
    _accounts.clear();
    _sessions.clear();
    _codes.clear();
    _links.clear();
    _threads.clear();
    _announcement.reset();
    _routeLists = Json::object();
    _profiles.clear();
    _manifestFiles.clear();
    // A signed manifest when the build's key is at hand; a placeholder signature otherwise.
    publishWorldManifest();
    _diagnostics.clear();
    // The counters must be set back before the seed below, which takes ids from them and raises
    // them past the ids it is given.
    _nextAccount = 100001;
    _nextMessage = 1;
    _nextThread = 1;
    // Last, so that the world's own provider section can override the defaults, including the
    // manifest published above.
    if (auto it = _world.find("provider"); it != _world.end())
        seed(*it);
}

// ensureAccount moves the counter past the id it adds, so calls in a row get 100001, 100002 and so
// on.
ProviderState::Account& ProviderState::newAccount(bool anonymous) {
    Account& a = ensureAccount(_nextAccount);
    a.anonymous = anonymous;
    return a;
}

// Finds or creates. A new id at or above the counter pushes it on: adding 200000 makes the next
// automatic id 200001, while a lower id leaves it alone. Thus newAccount does not run into an
// account added by number.
ProviderState::Account& ProviderState::ensureAccount(std::int64_t id) {
    auto [it, added] = _accounts.try_emplace(id);
    if (added) {
        it->second.telegramId = id;
        it->second.createdAt = QDateTime::currentDateTimeUtc();
        _nextAccount = std::max(_nextAccount, id + 1);
    }
    return it->second;
}

ProviderState::Account* ProviderState::account(std::int64_t id) {
    auto it = _accounts.find(id);
    return it == _accounts.end() ? nullptr : &it->second;
}

// The account must exist already, as the pointer is used unchecked; callers create it or take its
// id from _accounts. Earlier sessions of the same device stay valid, and a device revoked before
// gets a fresh session that is not revoked.
Response ProviderState::signIn(std::int64_t telegramId, const QString& deviceId, const Json& body) {
    Account* a = account(telegramId);
    Device& d = a->devices[deviceId];
    // Name and platform change only when the body carries them, so a later sign-in without them
    // keeps the old values.
    if (auto name = stringField(body, "device_name"))
        d.name = *name;
    if (auto platform = stringField(body, "platform"))
        d.platform = *platform;
    d.lastSeen = QDateTime::currentDateTimeUtc();
    const QString token = randomHex(32);
    Session s{telegramId, deviceId, QDateTime::currentDateTimeUtc().addDays(30), false};
    _sessions[token] = s;
    return jsonResponse(200, Json{{"telegram_id", telegramId},
                                  {"session_token", st(token)},
                                  {"device_id", st(deviceId)},
                                  {"session_expires_at", st(iso(s.expiresAt))}});
}

// Returns the refusal to send, or nullopt when the request may go on; *session is set only in that
// second case. It points into _sessions, so it holds no longer than that entry. A pathUser of 0
// skips the owner check, which claim-linked uses because its path and body name no user.
std::optional<Response> ProviderState::authorise(const Request& request, std::int64_t pathUser,
                                                 const Session** session) {
    const QByteArray header = request.header("Authorization");
    // "Bearer " is 7 characters long, so a header of exactly that length carries no token and is
    // refused like a missing one.
    if (!header.startsWith("Bearer ") || header.size() <= 7)
        return coded(401, "SESSION_NOT_FOUND", "Not authenticated");
    auto it = _sessions.find(QString::fromLatin1(header.mid(7)));
    if (it == _sessions.end())
        return coded(401, "SESSION_NOT_FOUND", "Session not found");
    const Session& s = it->second;
    // Tested before expiry, so a session that is both revoked and expired reports DEVICE_REVOKED.
    if (s.revoked)
        return coded(401, "DEVICE_REVOKED", "Device was revoked");
    if (s.expiresAt < QDateTime::currentDateTimeUtc())
        return coded(401, "INVALID_OR_EXPIRED_SESSION", "Invalid or expired session");
    // The device header is optional; it is compared with the session's device only when it is
    // sent.
    const QByteArray device = request.header("X-Device-Id");
    if (!device.isEmpty() && QString::fromUtf8(device) != s.deviceId)
        return errorResponse(403, "Session does not belong to this device");
    if (pathUser != 0 && pathUser != s.telegramId)
        return errorResponse(403, "Session does not belong to this user");
    // A session can outlive its account: seeding "accounts" replaces that table and leaves
    // _sessions untouched.
    if (!account(s.telegramId))
        return coded(404, "USER_NOT_FOUND", "User not found");
    *session = &s;
    return std::nullopt;
}

Json ProviderState::deviceJson(const QString& id, const Device& device, bool current) const {
    return Json{{"device_id", st(id)},
                {"device_name", st(device.name)},
                {"platform", st(device.platform)},
                {"last_seen_at", st(iso(device.lastSeen))},
                {"current", current}};
}

// Tries the routes in turn and returns from the first that fits. Most routes test path and method
// together, so a wrong method there falls through to the final 404; the user and config paths and
// the route lists answer 405 instead.
Response ProviderState::handleApi(const Request& request) {
    const QString& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    const Json body = bodyObject(request);

    if (path == QLatin1String("/api/auth/anon") && post) {
        auto deviceId = stringField(body, "device_id");
        if (!deviceId)
            return missingField("body", "device_id");
        // One anonymous account per device: signing in again from it returns to the same account.
        std::int64_t id = 0;
        // An account that a code or a link has made non-anonymous is passed over, and so is one
        // whose device was revoked, since revoking removes the device entry. In both cases the
        // device gets a new account.
        for (const auto& [aid, a] : _accounts) {
            if (a.anonymous && a.devices.count(*deviceId))
                id = aid;
        }
        if (id == 0)
            id = newAccount(true).telegramId;
        return signIn(id, *deviceId, body);
    }
    if (path == QLatin1String("/api/auth/verify-code") && post) {
        auto code = stringField(body, "code");
        auto deviceId = stringField(body, "device_id");
        if (!deviceId)
            return missingField("body", "device_id");
        // A missing code is treated like an unknown one and gets 400, whereas a missing device_id
        // gets 422.
        auto it = code ? _codes.find(*code) : _codes.end();
        if (it == _codes.end())
            return errorResponse(400, "Invalid or expired code");
        const std::int64_t id = it->second;
        // A code works once. The id is copied out above because erasing ends the entry it came
        // from.
        _codes.erase(it);
        ensureAccount(id).anonymous = false;
        return signIn(id, *deviceId, body);
    }
    if (path == QLatin1String("/api/auth/recovery-login") && post) {
        auto deviceId = stringField(body, "device_id");
        if (!deviceId)
            return missingField("body", "device_id");
        const QString phrase = normalizePhrase(stringField(body, "code").value_or(QString()));
        for (auto& [id, a] : _accounts) {
            // The empty check matters: accounts without a phrase store an empty string, and a
            // blank code would otherwise sign in to the first of them.
            if (!phrase.isEmpty() && a.recoveryPhrase == phrase)
                return signIn(id, *deviceId, body);
        }
        return errorResponse(404, "User not found");
    }
    if (path == QLatin1String("/api/auth/claim-linked") && post) {
        const Session* s = nullptr;
        if (auto denied = authorise(request, 0, &s))
            return *denied;
        auto it = _links.find(s->deviceId);
        if (it == _links.end())
            return coded(404, "NOT_LINKED", "Device is not linked to an account");
        const std::int64_t target = it->second;
        // Copied out of the session entry, because signIn adds to the table that s points into.
        const QString deviceId = s->deviceId;
        ensureAccount(target).anonymous = false;
        // Gives the device a second session, on the linked account. The old session and the link
        // both stay, so a repeated claim leads to the same account again.
        return signIn(target, deviceId, body);
    }
    if (path == QLatin1String("/device/bot-link") && post) {
        auto deviceId = stringField(body, "device_id");
        if (!deviceId)
            return missingField("body", "device_id");
        const QString token = randomHex(16);
        // bounded(900000) yields 0 to 899999, so the code runs from 100000 to 999999 and has six
        // digits without padding.
        const QString code = QString::number(100000 + QRandomGenerator::system()->bounded(900000));
        // The user confirms in the chat bot; the stand-in takes that as done: the code signs in to a
        // new account, and claim-linked moves this device over to it.
        const std::int64_t target = newAccount(false).telegramId;
        _codes[code] = target;
        // One link per device: asking again points the device to the newer account, while the
        // earlier code still leads to the earlier one.
        _links[*deviceId] = target;
        return jsonResponse(200,
                            Json{{"token", st(token)},
                                 {"code", st(code)},
                                 {"url", st(QStringLiteral("https://t.me/tavrin_test_bot?start=") + token)},
                                 {"code_ttl_min", 10}});
    }
    if (path == QLatin1String("/api/user/devices/revoke") && post) {
        auto target = intField(body, "telegram_id");
        auto deviceId = stringField(body, "device_id");
        if (!target)
            return missingField("body", "telegram_id");
        if (!deviceId)
            return missingField("body", "device_id");
        const Session* s = nullptr;
        if (auto denied = authorise(request, *target, &s))
            return *denied;
        Account* a = account(*target);
        if (!a->devices.erase(*deviceId))
            return coded(404, "DEVICE_NOT_FOUND", "Device not found");
        // Sessions are marked, not erased, so their tokens are answered with DEVICE_REVOKED rather
        // than SESSION_NOT_FOUND. This includes the caller's own session when it revokes its own
        // device.
        for (auto& [token, session] : _sessions) {
            if (session.telegramId == *target && session.deviceId == *deviceId)
                session.revoked = true;
        }
        return jsonResponse(200, Json{{"status", "ok"}});
    }

    // The second group takes any text without a slash, so a non-numeric id reaches the 404 below.
    // The third is empty when the path ends after the id.
    static const QRegularExpression userPath(
        QStringLiteral("^/api/(user|config)/([^/]+)(/devices|/recovery-code|/recovery-code/issue)?$"));
    if (const auto m = userPath.match(path); m.hasMatch()) {
        bool numeric = false;
        const std::int64_t id = m.captured(2).toLongLong(&numeric);
        if (!numeric)
            return coded(404, "USER_NOT_FOUND", "User not found");
        const QString kind = m.captured(1);
        const QString tail = m.captured(3);
        const bool wantsPost = tail == QLatin1String("/recovery-code/issue");
        // Issuing a phrase is the one POST here; the other tails need GET. The pattern also lets
        // config paths with a tail through, such as /api/config/5/devices, and these are refused
        // here.
        if ((wantsPost && !post) || (!wantsPost && !get) ||
            (kind == QLatin1String("config") && !tail.isEmpty()))
            return errorResponse(405, "Method Not Allowed");
        const Session* s = nullptr;
        if (auto denied = authorise(request, id, &s))
            return *denied;
        Account* a = account(id);
        if (kind == QLatin1String("config")) {
            // The most specific profile wins: the user's own, then the one under "*", then the
            // world's. With profiles for "100001" and "*", user 100001 gets the first and user
            // 100002 the second.
            auto it = _profiles.find(std::to_string(id));
            if (it == _profiles.end())
                it = _profiles.find("*");
            return jsonResponse(200, it == _profiles.end() ? tools::worldProfile(_world) : it->second);
        }
        if (tail.isEmpty())
            return jsonResponse(200, Json{{"telegram_id", id},
                                          {"is_anonymous", a->anonymous},
                                          {"created_at", st(iso(a->createdAt))}});
        if (tail == QLatin1String("/devices")) {
            Json devices = Json::array();
            for (const auto& [deviceId, device] : a->devices)
                devices.push_back(deviceJson(deviceId, device, deviceId == s->deviceId));
            return jsonResponse(200, Json{{"devices", devices}});
        }
        if (tail == QLatin1String("/recovery-code"))
            return jsonResponse(200, Json{{"has_code", !a->recoveryPhrase.isEmpty()}});
        // Only /recovery-code/issue gets this far, the other tails having returned. Five words are
        // drawn independently, so one may repeat, and the new phrase replaces the old, which stops
        // working.
        QStringList words;
        for (int i = 0; i < 5; ++i)
            words << kPhraseWords.at(
                int(QRandomGenerator::system()->bounded(qsizetype(kPhraseWords.size()))));
        a->recoveryPhrase = words.join(QLatin1Char(' '));
        return jsonResponse(200, Json{{"recovery_phrase", st(a->recoveryPhrase)}});
    }

    if (path == QLatin1String("/api/support/thread") && get) {
        const QString deviceId =
            request.query.queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
        if (deviceId.isEmpty())
            return missingField("query", "device_id");
        // A missing or non-numeric value becomes 0, and since assigned ids start at 1, that
        // returns the whole thread. With after=2 the reply starts at the first id above 2.
        const std::int64_t after = request.query.queryItemValue(QStringLiteral("after")).toLongLong();
        auto it = _threads.find(deviceId);
        if (it == _threads.end())
            return jsonResponse(
                200, Json{{"messages", Json::array()}, {"status", "none"}, {"thread_id", nullptr}});
        Json messages = Json::array();
        for (const auto& m : it->second.messages) {
            if (m.id > after)
                messages.push_back(Json{{"id", m.id},
                                        {"direction", st(m.direction)},
                                        {"body", st(m.body)},
                                        {"created_at", st(iso(m.createdAt))}});
        }
        return jsonResponse(200, Json{{"messages", messages},
                                      {"status", st(it->second.status)},
                                      {"thread_id", it->second.threadId}});
    }
    if (path == QLatin1String("/api/support/send") && post) {
        auto deviceId = stringField(body, "device_id");
        auto text = stringField(body, "text");
        if (!deviceId)
            return missingField("body", "device_id");
        if (!text)
            return missingField("body", "text");
        Thread& thread = _threads[*deviceId];
        // A thread id of 0 marks an entry that the lookup above has just created. A later message
        // keeps the id and history, and opens the thread again if it was closed.
        if (thread.threadId == 0)
            thread.threadId = _nextThread++;
        thread.status = QStringLiteral("open");
        // Message ids come from one counter for all threads, so the ids within a thread rise but
        // may have gaps.
        const std::int64_t id = _nextMessage++;
        thread.messages.push_back({id, QStringLiteral("in"), *text, QDateTime::currentDateTimeUtc()});
        return jsonResponse(200, Json{{"message_id", id}});
    }
    if (path == QLatin1String("/api/support/close") && post) {
        auto deviceId = stringField(body, "device_id");
        if (!deviceId)
            return missingField("body", "device_id");
        auto it = _threads.find(*deviceId);
        if (it == _threads.end())
            return coded(404, "THREAD_NOT_FOUND", "No open thread");
        it->second.status = QStringLiteral("closed");
        return jsonResponse(200, Json{{"status", "closed"}, {"closed", true}});
    }
    if (path == QLatin1String("/api/announcement") && get)
        return jsonResponse(200, _announcement.value_or(Json::object()));
    if ((path == QLatin1String("/api/support/diagnostics") || path == QLatin1String("/api/diagnostic")) &&
        post) {
        // Parsed again rather than taken from body, which is an empty object for malformed input:
        // here a broken report must get 422, while a real {} is accepted.
        Json report = Json::parse(request.body.toStdString(), nullptr, false);
        if (!report.is_object())
            return errorResponse(422, "Body must be a JSON object");
        // Two paths feed one list, so each report notes which path it came by. A "_path" sent by
        // the client is overwritten.
        report["_path"] = st(path);
        _diagnostics.push_back(report);
        return jsonResponse(200, Json{{"ok", true}});
    }
    for (const char* list : {"ru-direct", "blocked-extra", "ru-apps"}) {
        if (path == QLatin1String("/api/") + QLatin1String(list)) {
            if (!get)
                return errorResponse(405, "Method Not Allowed");
            // A list that has not been seeded answers with an empty object, not an error.
            return jsonResponse(200, _routeLists.value(list, Json::object()));
        }
    }
    return errorResponse(404, "Not Found");
}

// Exact paths in _manifestFiles come first, so a file seeded at /rule-set/geo.srs hides the rule
// set of that name. The path is looked up before the method is checked: an unknown path gives 404
// for any method, a known one 405 for anything but GET.
Response ProviderState::handleManifestHost(const Request& request) {
    static const QString ruleSetFolder = QStringLiteral("/rule-set/");
    auto it = _manifestFiles.find(request.path);
    if (it == _manifestFiles.end() && request.path.startsWith(ruleSetFolder)) {
        it = _ruleSets.find(request.path.mid(ruleSetFolder.size()));
        if (it == _ruleSets.end())
            return errorResponse(404, "Not Found");
    } else if (it == _manifestFiles.end()) {
        return errorResponse(404, "Not Found");
    }
    if (request.method != "GET")
        return errorResponse(405, "Method Not Allowed");
    Response r;
    r.body = it->second;
    r.contentType =
        request.path.endsWith(QLatin1String(".srs")) ? "application/octet-stream" : "application/json";
    return r;
}

// A session is revoked if it matches any one of the given fields, not all of them. The count
// includes matching sessions that were revoked before, and an object with none of the fields
// revokes nothing. Unlike the API's device revoke, the device stays listed in its account.
int ProviderState::revoke(const Json& which) {
    const auto token = stringField(which, "token");
    const auto deviceId = stringField(which, "device_id");
    const auto telegramId = intField(which, "telegram_id");
    int count = 0;
    for (auto& [t, s] : _sessions) {
        if ((token && t == *token) || (deviceId && s.deviceId == *deviceId) ||
            (telegramId && s.telegramId == *telegramId)) {
            s.revoked = true;
            ++count;
        }
    }
    return count;
}

// Creates the thread if the device has none, so support can write first. The status is left alone:
// a reply to a closed thread does not reopen it.
std::int64_t ProviderState::addSupportReply(const QString& deviceId, const QString& body) {
    Thread& thread = _threads[deviceId];
    if (thread.threadId == 0)
        thread.threadId = _nextThread++;
    const std::int64_t id = _nextMessage++;
    thread.messages.push_back({id, QStringLiteral("out"), body, QDateTime::currentDateTimeUtc()});
    return id;
}

// The account need not exist yet, as claim-linked creates it when the device claims the link.
void ProviderState::link(const QString& deviceId, std::int64_t telegramId) {
    _links[deviceId] = telegramId;
}

// Applies just the keys present in the patch. "accounts", "sessions", "codes" and "links" replace
// their whole table, while route lists, profiles, manifest files and support threads are merged
// entry by entry. A section of the wrong type is mostly skipped, but a wrong type inside one, such
// as a text for "anonymous", throws and leaves the earlier sections applied.
void ProviderState::seed(const Json& patch) {
    if (!patch.is_object())
        return;
    // Nodes go first because "signed_manifest" below is built from _world. Four sections can write
    // the manifest path, and the last one present wins: nodes, manifest, signed_manifest,
    // manifest_files.
    if (auto it = patch.find("nodes"); it != patch.end() && it->is_array()) {
        _world["nodes"] = *it;
        tools::completeWorldSecrets(_world);
        publishWorldManifest();
    }
    if (auto it = patch.find("accounts"); it != patch.end() && it->is_array()) {
        _accounts.clear();
        for (const auto& item : *it) {
            Account a;
            // An account without an id takes the next free one, and the counter moves on after
            // each item. Starting from 100001, the items 100005 and one without an id become
            // 100005 and 100006. A repeated id keeps the later item.
            a.telegramId = intField(item, "telegram_id").value_or(_nextAccount);
            a.anonymous = item.value("anonymous", true);
            // Normalised like the login input, so a seed may write the phrase with capitals or
            // hyphens and still match.
            a.recoveryPhrase = normalizePhrase(stringField(item, "recovery_phrase").value_or(QString()));
            a.createdAt = QDateTime::currentDateTimeUtc();
            for (const auto& d : item.value("devices", Json::array())) {
                if (auto id = stringField(d, "device_id"))
                    a.devices[*id] = Device{stringField(d, "device_name").value_or(QString()),
                                            stringField(d, "platform").value_or(QString()),
                                            QDateTime::currentDateTimeUtc()};
            }
            _nextAccount = std::max(_nextAccount, a.telegramId + 1);
            _accounts[a.telegramId] = a;
        }
    }
    if (auto it = patch.find("sessions"); it != patch.end() && it->is_array()) {
        _sessions.clear();
        for (const auto& item : *it) {
            auto token = stringField(item, "token");
            if (!token)
                continue;
            Session s;
            s.telegramId = intField(item, "telegram_id").value_or(0);
            s.deviceId = stringField(item, "device_id").value_or(QString());
            // A missing or unreadable time gives an invalid date, replaced by 30 days from now as
            // in signIn. A time in the past is kept, which is how to seed an expired session.
            s.expiresAt =
                QDateTime::fromString(stringField(item, "expires_at").value_or(QString()), Qt::ISODateWithMs);
            if (!s.expiresAt.isValid())
                s.expiresAt = QDateTime::currentDateTimeUtc().addDays(30);
            s.revoked = item.value("revoked", false);
            _sessions[*token] = s;
        }
    }
    if (auto it = patch.find("codes"); it != patch.end() && it->is_object()) {
        _codes.clear();
        for (const auto& [code, id] : it->items())
            _codes[qs(code)] = id.is_number_integer() ? id.get<std::int64_t>() : 0;
    }
    if (auto it = patch.find("links"); it != patch.end() && it->is_object()) {
        _links.clear();
        for (const auto& [device, id] : it->items())
            _links[qs(device)] = id.is_number_integer() ? id.get<std::int64_t>() : 0;
    }
    // A null withdraws the announcement, while leaving the key out keeps the current one.
    if (auto it = patch.find("announcement"); it != patch.end()) {
        if (it->is_null())
            _announcement.reset();
        else
            _announcement = *it;
    }
    if (auto it = patch.find("route_lists"); it != patch.end() && it->is_object()) {
        for (const auto& [name, answer] : it->items())
            _routeLists[name] = answer;
    }
    if (auto it = patch.find("profiles"); it != patch.end() && it->is_object()) {
        for (const auto& [user, doc] : it->items()) {
            // With the user's entry gone, the config path falls back to "*" or to the world's
            // profile.
            if (doc.is_null())
                _profiles.erase(user);
            else
                _profiles[user] = doc;
        }
    }
    if (auto it = patch.find("manifest"); it != patch.end() && it->is_string())
        _manifestFiles[QStringLiteral("/api/v2/manifest")] =
            QByteArray::fromStdString(it->get<std::string>());
    // Signs the current world's body with the given options. Unlike publishWorldManifest, it
    // neither resets the publisher first nor falls back to a placeholder: on failure the manifest
    // served so far stays and the reason is logged.
    if (auto it = patch.find("signed_manifest"); it != patch.end()) {
        QString error;
        if (auto bytes = _manifests.publish(tools::worldManifestBody(_world), *it, &error))
            _manifestFiles[QStringLiteral("/api/v2/manifest")] = *bytes;
        else
            qWarning("provider_stub: %s", qPrintable(error));
    }
    if (auto it = patch.find("manifest_files"); it != patch.end() && it->is_object()) {
        for (const auto& [path, text] : it->items()) {
            if (text.is_null())
                _manifestFiles.erase(qs(path));
            else if (text.is_string())
                _manifestFiles[qs(path)] = QByteArray::fromStdString(text.get<std::string>());
        }
    }
    if (auto it = patch.find("support"); it != patch.end() && it->is_object()) {
        for (const auto& [device, thread] : it->items()) {
            Thread t;
            t.threadId = intField(thread, "thread_id").value_or(_nextThread++);
            t.status = stringField(thread, "status").value_or(QStringLiteral("open"));
            for (const auto& m : thread.value("messages", Json::array())) {
                // A message without an id takes the next one, and a given id pushes the counter
                // past itself: ids 7 and none become 7 and 8. Later messages thus get higher ids,
                // which the "after" filter relies on.
                const std::int64_t id = intField(m, "id").value_or(_nextMessage);
                _nextMessage = std::max(_nextMessage, id + 1);
                t.messages.push_back({id, stringField(m, "direction").value_or(QStringLiteral("in")),
                                      stringField(m, "body").value_or(QString()),
                                      QDateTime::currentDateTimeUtc()});
            }
            // Replaces the device's whole thread, including messages it already had.
            _threads[qs(device)] = t;
        }
    }
}

// Dumps the tables largely under the key names that seed reads, so most sections can be fed back.
// "world" and "diagnostics" are output only, and creation and last-seen times restart at the
// moment of seeding.
Json ProviderState::toJson() const {
    Json accounts = Json::array();
    for (const auto& [id, a] : _accounts) {
        Json devices = Json::array();
        for (const auto& [deviceId, d] : a.devices)
            devices.push_back(deviceJson(deviceId, d, false));
        // No session is asking here, so every device is listed with current set to false.
        accounts.push_back(Json{{"telegram_id", id},
                                {"anonymous", a.anonymous},
                                {"recovery_phrase", st(a.recoveryPhrase)},
                                {"devices", devices}});
    }
    Json sessions = Json::array();
    for (const auto& [token, s] : _sessions)
        sessions.push_back(Json{{"token", st(token)},
                                {"telegram_id", s.telegramId},
                                {"device_id", st(s.deviceId)},
                                {"expires_at", st(iso(s.expiresAt))},
                                {"revoked", s.revoked}});
    Json codes = Json::object();
    for (const auto& [code, id] : _codes)
        codes[st(code)] = id;
    Json links = Json::object();
    for (const auto& [device, id] : _links)
        links[st(device)] = id;
    Json support = Json::object();
    for (const auto& [device, t] : _threads) {
        Json messages = Json::array();
        for (const auto& m : t.messages)
            messages.push_back(Json{{"id", m.id}, {"direction", st(m.direction)}, {"body", st(m.body)}});
        support[st(device)] =
            Json{{"thread_id", t.threadId}, {"status", st(t.status)}, {"messages", messages}};
    }
    Json profiles = Json::object();
    for (const auto& [user, doc] : _profiles)
        profiles[user] = doc;
    Json files = Json::object();
    for (const auto& [path, bytes] : _manifestFiles)
        files[st(path)] = bytes.toStdString();
    // With no announcement this shows null, which seed reads as "none"; the API answers an empty
    // object in that case.
    return Json{{"world", _world},
                {"accounts", accounts},
                {"sessions", sessions},
                {"codes", codes},
                {"links", links},
                {"support", support},
                {"announcement", _announcement.value_or(Json())},
                {"route_lists", _routeLists},
                {"profiles", profiles},
                {"manifest_files", files},
                {"diagnostics", _diagnostics}};
}

} // namespace tavrin::stub
