/*
 * Drives a VpnConfigService through refresh, caching and promotion, with a real preference store
 * and real manifest signatures but scripted answers in place of the network and a virtual clock. A
 * refresh asks for the user's credentials, then for a signed manifest of nodes, and joins the two
 * by id; the tests then look at the result flags, endpoint ids, stored keys, call counts and log
 * lines. The fakes read fixture members at call time, so a test can change an answer after
 * building the service. The store is replaced by init(), so a service has to be built after it,
 * not before.
 */
#include "base/app_data.h"
#include "base/errors.h"
#include "manifest_signer.h"
#include "platform/data_protection.h"
#include "services/api_client.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"
#include "services/vpn_config_service.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/console_lines.h"
#include "support/endpoint_ids.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace tavrin;
using tavrin::testing::endpointIds;

namespace {

const QString kUserId = QStringLiteral("100001");
const QString kKeyId = QStringLiteral("k1");

QString link(int n) {
    return QStringLiteral(
               "vless://"
               "0b5f6c4e-1f2a-4c3b-9d8e-7a6b5c4d3e2f@203.0.113.%1:443?security=tls&type=ws&path=%2Fws#n%1")
        .arg(n);
}

// The API side of the join: it alone carries the share link, that is the credentials.
// answerWith({2}) holds one endpoint with id n2-vless, which has to equal a node_id in the
// manifest for the node to survive the merge.
Json answerWith(std::initializer_list<int> nodes) {
    Json endpoints = Json::array();
    for (int n : nodes)
        endpoints.push_back({{"id", "n" + std::to_string(n) + "-vless"},
                             {"protocol", "vless"},
                             {"host", "203.0.113." + std::to_string(n)},
                             {"port", 443},
                             {"vless_link", json::toStd(link(n))}});
    return Json{{"profile_id", "user"}, {"endpoints", endpoints}};
}

// The manifest side of the join: public node data without any link. The city appears only here, so
// a location in a merged profile shows that manifest data reached it.
Json manifestBody(std::int64_t sequence, std::initializer_list<int> nodes) {
    Json list = Json::array();
    for (int n : nodes)
        list.push_back({{"node_id", "n" + std::to_string(n) + "-vless"},
                        {"protocol", "vless"},
                        {"host", "203.0.113." + std::to_string(n)},
                        {"port", 443},
                        {"city", n == 1 ? "Helsinki" : "Amsterdam"}});
    // The exit address list stays at .1 to .3 whatever nodes are passed, so a test that serves a
    // node beyond 3 would have to extend it.
    return Json{{"sequence", sequence},
                {"expires_at", "2026-06-01T00:00:00Z"},
                {"min_app_version", "1.1.0"},
                {"allowed_exit_ips", Json::array({"203.0.113.1", "203.0.113.2", "203.0.113.3"})},
                {"nodes", list}};
}

} // namespace

// Fixture shared by the tests. _dir is declared first and so is destroyed last, after the store
// whose file lies inside it.
class VpnConfigServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<testing::ConsoleLines> _console;
    testing::VirtualTime _time;
    // One key pair serves the whole run: signedManifest() signs with it and makeVerifier hands out
    // its public half under the same key id. A second signer here would make the manifests fail
    // verification.
    ManifestSigner _signer = ManifestSigner::generate();
    std::unique_ptr<PreferenceStore> _store;
    ApiClient _api;
    // Numbers the preference files, prefs-1.json, prefs-2.json and so on, so that each init()
    // starts on a file no earlier case has written.
    int _storeCount = 0;

    // What the fakes answer, and how often they were asked.
    std::function<Json()> _answer;
    // May throw as well as return, which is how an unreachable manifest host is played.
    std::function<VpnConfigService::HttpAnswer()> _manifest;
    QByteArray _bootstrap;
    int _configCalls = 0;
    int _manifestCalls = 0;
    int _bootstrapLoads = 0;

    // Signs first and serializes afterwards; a test that wants a damaged manifest changes the
    // result of one of these two steps.
    QByteArray signedManifest(const Json& body) { return json::dump(_signer.signManifest(body, kKeyId)); }
    VpnConfigService::HttpAnswer served(const Json& body) { return {200, signedManifest(body)}; }

    // Builds a service on the current fixture state. The lambdas capture this and look up _answer,
    // _manifest and _bootstrap only when called, so scripts may run before or after this call. The
    // store is passed as a raw pointer still owned by the fixture, so the service must not be used
    // once init() has replaced it.
    std::unique_ptr<VpnConfigService> service() {
        VpnConfigService::Dependencies deps;
        deps.fetchConfig = [this](QString) -> QCoro::Task<Json> {
            // Counted before the answer is produced, so a request that ends in an exception counts
            // too. The exception travels inside the task to whoever awaits it.
            ++_configCalls;
            co_return _answer();
        };
        deps.httpGet = [this](QString) -> QCoro::Task<VpnConfigService::HttpAnswer> {
            ++_manifestCalls;
            co_return _manifest();
        };
        // The verifier is given the store and the virtual clock by reference. The last accepted
        // sequence lives in the store, which is why tests can preset or read it there without
        // holding a verifier.
        deps.makeVerifier = [this] {
            return ManifestVerifier({{kKeyId, _signer.publicKey()}}, *_store, _time);
        };
        deps.bootstrapManifest = [this] {
            ++_bootstrapLoads;
            return _bootstrap;
        };
        deps.store = _store.get();
        deps.clock = &_time;
        deps.scheduler = &_time;
        auto s = std::make_unique<VpnConfigService>(_api, QStringLiteral("https://cdn.test/api/v2/manifest"),
                                                    std::move(deps));
        s->setTelegramId(kUserId);
        return s;
    }

    // Unwraps a task without running an event loop: the task must already be finished when
    // capture() returns, which holds as long as the fakes do not suspend. A pending task becomes
    // an exception instead of a hang, and a failed one rethrows its own error.
    template <typename T> static T run(QCoro::Task<T> task) {
        auto c = testing::capture(std::move(task));
        if (!c->done)
            throw std::runtime_error("task did not complete");
        if (c->error)
            std::rethrow_exception(c->error);
        // A void task has no value to move out, so this branch must be discarded at compile time.
        if constexpr (!std::is_void_v<T>)
            return std::move(*c->value);
    }
    // Turns the failure into text for QCOMPARE. Exceptions not derived from std::exception pass
    // through.
    static QString failureOf(QCoro::Task<VpnConfigRefreshResult> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        // A visible marker, so that an unexpected success shows up in the comparison output.
        return QStringLiteral("<no failure>");
    }

    // A missing key reads as an empty string, so tests that care about absence ask contains()
    // instead.
    QString stored(const QString& key) { return _store->getString(key).value_or(QString()); }
    // A one-node profile. Picking a node the fakes do not serve, usually 3, makes it visible from
    // the ids that a result came from the cache.
    VpnProfile cachedProfile(int node) { return VpnProfile::fromJson(answerWith({node})); }

private slots:
    // Runs once before the tests. The key file must be set before anything is protected, and
    // inside _dir it leaves the machine's own data alone.
    void initTestCase() {
        setDataProtectionKeyFile(_dir.filePath(QStringLiteral("dp.key")));
        _console = std::make_unique<testing::ConsoleLines>();
    }
    // Qt Test calls this before each test function, and fallbackTree calls it again for each of
    // its cases.
    void init() {
        _store = std::make_unique<PreferenceStore>(
            _dir.filePath(QStringLiteral("prefs-%1.json").arg(++_storeCount)));
        _answer = [] { return answerWith({1, 2}); };
        _manifest = [this] { return served(manifestBody(5, {1, 2})); };
        // Sequence 1 and node 2 only, against sequence 5 and nodes 1 and 2 live: a result holding
        // just n2-vless must have come from the bootstrap.
        _bootstrap = signedManifest(manifestBody(1, {2}));
        _configCalls = _manifestCalls = _bootstrapLoads = 0;
        testing::ConsoleLines::clear();
    }

    void withoutUserNothingIsAsked() {
        auto s = service();
        s->clearTelegramId();
        QCOMPARE(failureOf(s->refreshProfile(true)), QStringLiteral("No telegram ID"));
        QCOMPARE(_configCalls, 0);
        QVERIFY(!run(s->getCachedProfile()));
        // Promotion without a user has no key to write under; it must return quietly and leave the
        // store empty.
        run(s->promoteProfileAfterHealthCheck(cachedProfile(1)));
        QVERIFY(_store->keys().isEmpty());
    }

    void freshProfileAndTheChangeFlag() {
        auto s = service();
        // With false a cached profile would be enough, but the store is still empty, so this goes
        // to the network.
        const auto first = run(s->refreshProfile(false));
        QVERIFY(first.fromNetwork && first.changed && !first.fromCache && !first.freshRejected &&
                !first.fromBootstrap);
        QCOMPARE(endpointIds(first.profile),
                 (QStringList{QStringLiteral("n1-vless"), QStringLiteral("n2-vless")}));
        // The API answer has no city, so this value can only have come from the manifest.
        QCOMPARE(first.profile.endpoints()[0].location(), QStringLiteral("Helsinki"));
        QCOMPARE(_store->getInt(QString::fromLatin1(ManifestVerifier::kLastSequenceKey)),
                 std::optional<std::int64_t>(5));
        // A fresh profile is not cached before it has carried a tunnel.
        QVERIFY(!_store->contains(VpnConfigService::currentKey(kUserId)));

        run(s->promoteProfileAfterHealthCheck(first.profile));
        const auto cached = run(s->refreshProfile(false));
        QVERIFY(cached.fromCache && !cached.fromNetwork);
        QCOMPARE(_configCalls, 1); // the current cache answers without a request

        // True skips the cache that answered just before. The nodes equal the promoted ones, so
        // the result is from the network yet unchanged.
        const auto again = run(s->refreshProfile(true));
        QVERIFY(again.fromNetwork && !again.changed);
        QCOMPARE(_configCalls, 2);
    }

    // Where the profile comes from when the API, the live manifest or both fail.
    void fallbackTree() {
        enum Cache { none, current, previous };
        // The outcomes map to flags: cached sets fromCache, cachedRejected adds freshRejected,
        // bootstrap sets only fromBootstrap, and raises means an exception with the text in
        // failure.
        enum Outcome { cached, cachedRejected, bootstrap, raises };
        struct Case {
            const char* name;
            std::function<void()> script;
            Cache cache;
            Outcome outcome;
            QString failure;
        };
        const auto apiDown = [this] {
            _answer = []() -> Json {
                throw ApiException(0, QStringLiteral("Request timeout"), QStringLiteral("REQUEST_TIMEOUT"));
            };
        };
        // Pretends sequence 9 was accepted earlier, so the default live manifest with sequence 5
        // counts as a rollback.
        const auto rollback = [this] {
            _store->setInt(QString::fromLatin1(ManifestVerifier::kLastSequenceKey), 9);
        };
        const auto badSignature = [this] {
            _manifest = [this] {
                auto a = served(manifestBody(5, {1, 2}));
                // Edits the body after signing, so the JSON stays well formed but no longer
                // matches its signature. The closing quote in the pattern limits the match to the
                // complete address.
                a.body.replace("203.0.113.1\"", "203.0.113.3\"");
                return a;
            };
        };
        const std::vector<Case> cases = {
            {"api down, cached", apiDown, current, cached, {}},
            {"api down, nothing cached", apiDown, none, raises,
             QStringLiteral("ApiException(0, REQUEST_TIMEOUT): Request timeout")},
            {"older manifest, cached", rollback, current, cachedRejected, {}},
            {"older manifest, only a previous profile", rollback, previous, cachedRejected, {}},
            {"older manifest, nothing cached", rollback, none, bootstrap, {}},
            {"manifest host down",
             [this] {
                 _manifest = []() -> VpnConfigService::HttpAnswer { throw std::runtime_error("refused"); };
             },
             none,
             bootstrap,
             {}},
            {"manifest answers 503",
             [this] { _manifest = [] {
                          return VpnConfigService::HttpAnswer{503, "{}"};
                      }; },
             none,
             bootstrap,
             {}},
            {"manifest empty",
             [this] { _manifest = [] {
                          return VpnConfigService::HttpAnswer{200, "  "};
                      }; },
             none,
             bootstrap,
             {}},
            {"no node for the credentials",
             [this] { _manifest = [this] { return served(manifestBody(5, {3})); }; },
             none,
             bootstrap,
             {}},
            {"manifest and bootstrap both bad",
             [&, this] {
                 badSignature();
                 _bootstrap = signedManifest(manifestBody(1, {3})); // matches nothing
             },
             none, raises, QStringLiteral("Signed manifest unavailable or rejected")},
            {"answer without credentials",
             [this] { _answer = [] {
                          return Json{{"endpoints", Json::array({{{"id", "x"}}})}};
                      }; }, none,
             raises, QStringLiteral("Invalid VPN profile")},
            {"answer without usable endpoints",
             [this] {
                 _answer = [] {
                     return Json{{"vless_link", "vless://u@h:443?security=none"},
                                 {"endpoints", Json::array()}};
                 };
             },
             none, raises, QStringLiteral("Unsupported VLESS security")},
        };
        for (const Case& c : cases) {
            // Each case needs a fresh store and default fakes, since the scripts overwrite both.
            init();
            auto s = service();
            if (c.cache == current)
                run(s->promoteProfileAfterHealthCheck(cachedProfile(3)));
            // Written directly because promoting a single profile fills the current key, not the
            // previous one. The value has to be protected JSON, the form the service itself
            // stores.
            if (c.cache == previous)
                _store->setString(VpnConfigService::previousKey(kUserId),
                                  protectText(QString::fromUtf8(json::dump(cachedProfile(3).toJson()))));
            c.script();
            if (c.outcome == raises) {
                QCOMPARE(failureOf(s->refreshProfile(true)), c.failure);
                // The bootstrap may be loaded only when the manifest was the problem; a failed API
                // call or an unusable answer must stop before it.
                QVERIFY2(_bootstrapLoads == 0 || c.failure.startsWith(QLatin1String("Signed")), c.name);
                continue;
            }
            const auto r = run(s->refreshProfile(true));
            QVERIFY2(!r.fromNetwork && !r.changed, c.name);
            QVERIFY2(r.fromCache == (c.outcome != bootstrap), c.name);
            QVERIFY2(r.freshRejected == (c.outcome == cachedRejected), c.name);
            QVERIFY2(r.fromBootstrap == (c.outcome == bootstrap), c.name);
            // The bootstrap offers node 2, which the credentials for 1 and 2 match. The cached
            // cases were seeded with node 3, which the default answers never contain.
            const QStringList expected = c.outcome == bootstrap ? QStringList{QStringLiteral("n2-vless")}
                                                                : QStringList{QStringLiteral("n3-vless")};
            QVERIFY2(endpointIds(r.profile) == expected, c.name);
            // After rollback the store still holds 9, and with the manifest host down it holds
            // nothing; a 1 would mean the bootstrap's own sequence had been written.
            if (c.outcome == bootstrap) // the bootstrap neither tests nor moves the stored sequence
                QVERIFY2(_store->getInt(QString::fromLatin1(ManifestVerifier::kLastSequenceKey)) != 1,
                         c.name);
        }
        // An API failure never reaches the manifest or the bootstrap.
        init();
        apiDown();
        auto s = service();
        QVERIFY(!failureOf(s->refreshProfile(true)).isEmpty());
        // Neither counter can be negative, so a zero sum proves both are zero.
        QCOMPARE(_manifestCalls + _bootstrapLoads, 0);
    }

    // A refused manifest yields no nodes, says why, and leaves the stored profiles as they were.
    void refusedManifestChangesNothing() {
        auto s = service();
        // Two promotions fill both slots: node 3 ends up as previous and node 1 as current.
        run(s->promoteProfileAfterHealthCheck(cachedProfile(3)));
        run(s->promoteProfileAfterHealthCheck(cachedProfile(1)));
        const QString current = stored(VpnConfigService::currentKey(kUserId));
        const QString previous = stored(VpnConfigService::previousKey(kUserId));
        _manifest = [this] {
            // The extra field is added after signing, yet the expected console line names the
            // field, so this refusal is reported as a malformed manifest and not as a bad
            // signature.
            Json m = _signer.signManifest(manifestBody(6, {1, 2}), kKeyId);
            m["nodes"][0]["config_link"] = json::toStd(link(1));
            return VpnConfigService::HttpAnswer{200, json::dump(m)};
        };
        const auto r = run(s->refreshProfile(true));
        QVERIFY(r.fromCache && r.freshRejected);
        QCOMPARE(stored(VpnConfigService::currentKey(kUserId)), current);
        QCOMPARE(stored(VpnConfigService::previousKey(kUserId)), previous);
        // The refused manifest carried sequence 6. Had it been recorded, a later valid manifest
        // with a lower number would be turned away.
        QVERIFY(!_store->contains(QString::fromLatin1(ManifestVerifier::kLastSequenceKey)));
        QCOMPARE(
            testing::ConsoleLines::containing(
                QStringLiteral(
                    "reason=malformed detail=public_manifest_endpoint_contains_forbidden_field:_config_link"))
                .size(),
            1);
        // The forbidden field held a share link, and the refusal must not print it.
        for (const QString& line : testing::ConsoleLines::lines())
            QVERIFY2(!line.contains(QLatin1String("vless://")), qPrintable(line));
    }

    // Why an entry was skipped reaches the console line and the diagnostic log, masked: a reason may
    // quote the answer, here a share link given as the protocol.
    void skippedEntriesSayWhy() {
        const QString leaked = QStringLiteral("vless://0b5f6c4e-1f2a-4c3b-9d8e-7a6b5c4d3e2f@203.0.113.9:443");
        // Captures a local by reference, so this answer is usable only while the function runs;
        // init() replaces it before the next test.
        _answer = [&] {
            Json answer = answerWith({1, 2});
            // Two entries that fail for different reasons: the first has a link with a malformed
            // UUID, the second a good link but a protocol that is itself a share link, which the
            // error message would quote.
            answer["endpoints"].push_back({{"id", "t"}, {"link", "tuic://not-a-uuid:pw@203.0.113.9:443"}});
            answer["endpoints"].push_back(
                {{"id", "w"}, {"protocol", json::toStd(leaked)}, {"link", json::toStd(link(9))}});
            return answer;
        };
        QTemporaryDir logDir;
        // The log is global state. It is reset and pointed at a temporary directory before init(),
        // and enabled before the refresh that should write to it.
        DiagnosticLog::resetForTests(_time);
        setAppDataDirectory(logDir.path());
        testing::resultOf(DiagnosticLog::init());
        DiagnosticLog::setEnabled(true);

        auto s = service();
        const auto r = run(s->refreshProfile(true));
        QVERIFY(r.fromNetwork);
        // Nodes 1 and 2 are the two endpoints and the appended entries the two skipped ones, with
        // reasons in answer order. The same text goes to both outputs, only the prefix differs.
        const QString line =
            QStringLiteral("state=vpn_config_user_profile_parsed endpoints=2 skipped=2 "
                           "reasons=[Malformed TUIC UUID;Unsupported VPN transport protocol: <link>]");
        QCOMPARE(testing::ConsoleLines::containing(QStringLiteral("vpn_config_user_profile_parsed")),
                 QStringList{QStringLiteral("TAVRIN_AUTH ") + line});
        const QString log = testing::resultOf(DiagnosticLog::read());
        QVERIFY2(log.contains(QStringLiteral("[cfg] ") + line), qPrintable(log));
        QVERIFY(!log.contains(leaked));

        // Flushed before the reset so nothing is still pending, then the global directory is moved
        // off logDir, which is deleted on return.
        testing::resultOf(DiagnosticLog::flush());
        DiagnosticLog::resetForTests(_time);
        setAppDataDirectory(QString());
    }

    // An accepted live manifest moves the sequence even when no credential matches it.
    void sequenceAdvancesWhenTheMergeFails() {
        _manifest = [this] { return served(manifestBody(8, {3})); };
        // With no bootstrap to fall back on, the error of the live merge is what the caller sees.
        _bootstrap.clear();
        auto s = service();
        QCOMPARE(failureOf(s->refreshProfile(true)),
                 QStringLiteral("Invalid VPN profile: no manifest credential matches"));
        QCOMPARE(_store->getInt(QString::fromLatin1(ManifestVerifier::kLastSequenceKey)),
                 std::optional<std::int64_t>(8));
    }

    void unreadableCacheEntriesAreRemoved() {
        auto s = service();
        // Three slots in three states: current is not valid JSON, previous is good, and legacy is
        // valid JSON but an array where a profile is an object.
        _store->setString(VpnConfigService::currentKey(kUserId), QStringLiteral("{broken"));
        _store->setString(VpnConfigService::previousKey(kUserId),
                          protectText(QString::fromUtf8(json::dump(cachedProfile(2).toJson()))));
        _store->setString(VpnConfigService::legacyKey(kUserId), QStringLiteral("[]"));
        // Reading drops the broken current entry and goes on to the previous one instead of
        // failing.
        const auto cached = run(s->getCachedProfile());
        QVERIFY(cached);
        QCOMPARE(endpointIds(*cached), QStringList{QStringLiteral("n2-vless")});
        QVERIFY(!_store->contains(VpnConfigService::currentKey(kUserId)));
        QVERIFY(!run(s->getLegacyCachedProfile()));
        QVERIFY(!_store->contains(VpnConfigService::legacyKey(kUserId)));
    }

    // A profile an older version left in plain text is protected as soon as it is read, and promotion
    // never moves a plain copy to the previous key.
    void plainCachedProfileFromAnOlderVersion() {
        auto s = service();
        const QString plain = QString::fromUtf8(json::dump(cachedProfile(1).toJson()));
        _store->setString(VpnConfigService::legacyKey(kUserId), plain);
        // Current and previous are absent, so the lookup gets as far as the legacy key and
        // rewrites that entry in place.
        const auto legacy = run(s->getCachedProfile());
        QVERIFY(legacy);
        const StoredSecret legacyNow = readProtectedText(stored(VpnConfigService::legacyKey(kUserId)));
        QVERIFY(legacyNow.wasProtected);
        QCOMPARE(legacyNow.text, plain);

        // Puts plain text in the current slot, so the next promotion has to protect it on its way
        // to the previous key.
        _store->setString(VpnConfigService::currentKey(kUserId), plain);
        run(s->promoteProfileAfterHealthCheck(cachedProfile(2)));
        const StoredSecret previous = readProtectedText(stored(VpnConfigService::previousKey(kUserId)));
        QVERIFY(previous.wasProtected);
        // Protection wraps the text without reformatting it, so the JSON comes back identical.
        QCOMPARE(previous.text, plain);
        const StoredSecret current = readProtectedText(stored(VpnConfigService::currentKey(kUserId)));
        QVERIFY(current.wasProtected);
        QVERIFY(!stored(VpnConfigService::currentKey(kUserId)).contains(QLatin1String("vless")));
        QCOMPARE(endpointIds(*run(s->getCurrentValidProfile())), QStringList{QStringLiteral("n2-vless")});
    }

    void promotionAndUsers() {
        auto s = service();
        run(s->promoteProfileAfterHealthCheck(cachedProfile(1)));
        QVERIFY(_store->contains(VpnConfigService::currentKey(kUserId)));
        QVERIFY(!_store->contains(VpnConfigService::previousKey(kUserId)));
        const QString first = stored(VpnConfigService::currentKey(kUserId));
        run(s->promoteProfileAfterHealthCheck(cachedProfile(2)));
        // Compares the raw stored strings: an entry that is already protected moves to the
        // previous key as it is, not encrypted anew.
        QCOMPARE(stored(VpnConfigService::previousKey(kUserId)), first);
        QCOMPARE(endpointIds(*run(s->getPreviousValidProfile())), QStringList{QStringLiteral("n1-vless")});
        QCOMPARE(endpointIds(*run(s->getCurrentValidProfile())), QStringList{QStringLiteral("n2-vless")});

        s->clearTelegramId();
        QVERIFY(!run(s->getCachedProfile()));
        // Ignored for lack of a user; if it were written to the last user's key, the final check
        // would find n3-vless instead of n2-vless.
        run(s->promoteProfileAfterHealthCheck(cachedProfile(3)));
        s->setTelegramId(QStringLiteral("200002"));
        QVERIFY(!run(s->getCachedProfile()));
        s->setTelegramId(kUserId); // the cache waited for this user's return
        QCOMPARE(endpointIds(*run(s->getCurrentValidProfile())), QStringList{QStringLiteral("n2-vless")});
    }
};

// Needs no display, as only a core application is created. The moc include after it is required
// because a Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(VpnConfigServiceTest)
#include "test_vpn_config_service.moc"
