/*
 * Signs manifests with a key generated for the run, damages them in known ways and checks that
 * ManifestVerifier reads the good ones and refuses the others with the right reason and message.
 * Each call to verifier() builds a new object over the same key, store and fixed clock, so the
 * only thing carried from one verification to the next is the last accepted sequence number in the
 * preference store. init() replaces that store before each test function or data row. The
 * remaining tests cover the canonical JSON that gets signed, version comparison, the public key
 * list and the assets shipped by the build.
 */
#include "base/assets.h"
#include "base/errors.h"
#include "manifest_signer.h"
#include "models/manifest_canonical_json.h"
#include "platform/data_protection.h"
#include "services/manifest_verifier.h"
#include "services/preference_store.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace tavrin;

namespace {

const QString kKeyId = QStringLiteral("k1");
// Taken from the verifier's own constant, so the tests read and write the very entry the verifier
// uses.
const QString kSequenceKey = QString::fromLatin1(ManifestVerifier::kLastSequenceKey);

// A body that passes every check at the fixed clock of 2026-01-01 12:00 UTC: it expires a month
// later and asks for an app version no higher than the current one. Blanks around the profile id
// and the first exit, and the upper-case protocol, are there to be normalised. Tests change a
// copy, so one test's edits do not reach another.
Json baseBody() {
    return Json{{"manifest_version", 3},
                {"profile_id", " prof-1 "},
                {"generated_at", "2025-12-31T00:00:00Z"},
                {"expires_at", "2026-02-01T00:00:00Z"},
                {"sequence", 7},
                {"min_app_version", "1.1.0"},
                {"allowed_exit_ips", Json::array({" 203.0.113.1 ", "203.0.113.2"})},
                {"nodes", Json::array({{{"node_id", "n1"},
                                        {"protocol", "VLESS"},
                                        {"host", "203.0.113.1"},
                                        {"port", 443},
                                        {"city", "Helsinki"},
                                        {"transport", {{"type", "ws"}, {"path", "/ws"}}}}})}};
}

// One row of the defect table. An empty function means no change at that stage. What is changed
// before signing is covered by a valid signature and reaches the later checks; what is changed
// afterwards tests the signature, the key id and the number format.
struct Defect {
    const char* name;
    // Changes the unsigned body; the result is signed.
    std::function<void(Json&)> beforeSigning;
    // Changes the signed manifest.
    std::function<void(Json&)> afterSigning;
    ManifestRejectReason reason;
    QString message;
};

} // namespace

class ManifestVerifierTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Expiry is judged against this instant and not the real date, so the fixed dates in the
    // bodies do not go stale.
    testing::VirtualTime _time{QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC)};
    // One key pair serves the whole test object. The verifiers get its public half under kKeyId,
    // so whatever signedText() produces matches them.
    ManifestSigner _signer = ManifestSigner::generate();
    // Declared after _dir and so destroyed before it: the store is gone by the time the directory
    // with its file is removed.
    std::unique_ptr<PreferenceStore> _store;

    ManifestVerifier verifier() { return ManifestVerifier({{kKeyId, _signer.publicKey()}}, *_store, _time); }
    QByteArray signedText(const Json& body) { return json::dump(_signer.signManifest(body, kKeyId)); }

private slots:
    // A new file name for each call gives every test function and data row a store without a
    // sequence number. With a shared file, a 9 stored by one test would make the 7 of baseBody() a
    // rollback in the next.
    void init() {
        _store =
            std::make_unique<PreferenceStore>(_dir.filePath(QStringLiteral("prefs-%1.json").arg(qrand_())));
    }

    void acceptsAndReadsAManifest() {
        Json body = baseBody();
        // This node has no id, a port given as text and a boolean false. It is expected back with
        // an id made of its normalised protocol, host and port: hysteria2:h:443.
        body["nodes"].push_back(
            {{"protocol", "hy2"}, {"host", "h"}, {"port", "443"}, {"role", "Reserve"}, {"enabled", false}});
        // Uses the other member names, "id" and "server", and two values of the wrong type:
        // "enabled" as text and "transport" as a string.
        body["nodes"].push_back({{"id", "fb"},
                                 {"protocol", "trojan"},
                                 {"server", "t.example"},
                                 {"port", 8443},
                                 {"role", "fallback"},
                                 {"enabled", "false"},
                                 {"transport", "ws"}});
        // An entry that is not an object is skipped as long as others are usable: four entries
        // give three nodes. The defect table has the case where none is left.
        body["nodes"].push_back(42);
        body["unknown_member"] = {{"signed", true}}; // covered by the signature although nobody reads it
        Json manifest = _signer.signManifest(body, kKeyId);
        // Editing key_id after signing does no harm to the signature, because bodyForSigning takes
        // key_id and signature out of the signed text.
        manifest["key_id"] = "  k1 "; // trimmed before the key is looked up
        const VerifiedManifest verified = verifier().verifyString(json::dump(manifest));
        const SignedNodeManifest& m = verified.manifest;
        QCOMPARE(m.manifestVersion(), 3);
        QCOMPARE(m.profileId(), QStringLiteral("prof-1"));
        QCOMPARE(m.generatedAt(),
                 std::optional<QDateTime>(QDateTime(QDate(2025, 12, 31), QTime(0, 0), Qt::UTC)));
        QCOMPARE(m.allowedExitIps(),
                 QStringList({QStringLiteral("203.0.113.1"), QStringLiteral("203.0.113.2")}));
        QCOMPARE(m.nodes().size(), 3);
        const ManifestNode& n1 = m.nodes()[0];
        QCOMPARE(n1.nodeId(), QStringLiteral("n1"));
        QCOMPARE(n1.protocol(), QStringLiteral("vless"));
        QCOMPARE(n1.role(), QStringLiteral("primary"));
        // The role defaults to primary, and primary has priority 0. Reserve gives 10 below, while
        // fallback gives 0 again.
        QCOMPARE(n1.priority(), 0);
        QVERIFY(n1.enabled());
        QCOMPARE(n1.city(), std::optional<QString>(QStringLiteral("Helsinki")));
        QCOMPARE(n1.transport().value("path", ""), std::string("/ws"));
        const ManifestNode& hy = m.nodes()[1];
        QCOMPARE(hy.nodeId(), QStringLiteral("hysteria2:h:443"));
        QCOMPARE(hy.protocol(), QStringLiteral("hysteria2"));
        QCOMPARE(hy.port(), 443);
        QCOMPARE(hy.role(), QStringLiteral("reserve"));
        QCOMPARE(hy.priority(), 10);
        QVERIFY(!hy.enabled());
        const ManifestNode& fb = m.nodes()[2];
        QCOMPARE(fb.host(), QStringLiteral("t.example"));
        QCOMPARE(fb.priority(), 0);
        QVERIFY(fb.enabled()); // only the boolean false disables
        // The text "ws" is not taken as a transport type; a transport that is not an object is
        // read as an empty one.
        QVERIFY(fb.transport().is_object() && fb.transport().empty());
        // Acceptance also writes to the store: the sequence of the body becomes the lower limit
        // for later manifests.
        QCOMPARE(_store->getInt(kSequenceKey), std::optional<std::int64_t>(7));
    }

    // Every defect is refused with its own reason and message, and nothing is stored.
    void refusesEachDefectForItsOwnReason() {
        using R = ManifestRejectReason;
        // The helpers build the edits and capture key and value by copy, since the lambdas run
        // later, in the loop. The key is kept as a pointer, so it has to be a string literal.
        auto set = [](const char* key, Json value) { return [key, value](Json& m) { m[key] = value; }; };
        auto drop = [](const char* key) { return [key](Json& m) { m.erase(key); }; };
        // Edits the first entry, which is the only node in baseBody(). A nullptr value stores a
        // JSON null, and for a forbidden field that is enough: its presence counts, not its
        // content.
        auto node = [](const char* key, Json value) {
            return [key, value](Json& m) { m["nodes"][0][key] = value; };
        };
        // It signs under the same key id, k1, so the key is found and the refusal comes from the
        // signature check and not from the lookup.
        const ManifestSigner stranger = ManifestSigner::generate();
        // Non-integer numbers are put in after signing, because the canonical form needed for
        // signing rejects them. The zone row says 14:59:59+03:00, which is 11:59:59 UTC, one
        // second before the fixed clock. The rows for a newer minimum version depend on the app's
        // own version: once that reaches 1.1.14, the first of them is accepted and its number has
        // to be raised.
        const std::vector<Defect> defects = {
            {"key id missing", {}, drop("key_id"), R::malformed, "missing string field: key_id"},
            {"key id blank", {}, set("key_id", "  "), R::malformed, "missing string field: key_id"},
            {"unknown key id", {}, set("key_id", "k2"), R::invalidKeyId, "unknown key_id"},
            {"signature missing",
             {},
             drop("signature"),
             R::missingSignature,
             "missing string field: signature"},
            {"signature not a string",
             {},
             set("signature", 12),
             R::missingSignature,
             "missing string field: signature"},
            {"signature not base64",
             {},
             set("signature", "not*base64"),
             R::invalidSignature,
             "signature is not base64"},
            {"link in a signed node",
             node("link", "vless://u@h:1"),
             {},
             R::malformed,
             "public manifest endpoint contains forbidden field: link"},
            {"credentials beside a null",
             node("credentials", nullptr),
             {},
             R::malformed,
             "public manifest endpoint contains forbidden field: credentials"},
            {"link in the endpoints list",
             [](Json& m) {
                 // The "nodes" list stays intact, so the refusal must come from "endpoints", even
                 // though the nodes would be read from the other list.
                 m["endpoints"] = Json::array({{{"hy2_link", "x"}}});
             },
             {},
             R::malformed,
             "public manifest endpoint contains forbidden field: hy2_link"},
            {"exit list missing",
             drop("allowed_exit_ips"),
             {},
             R::malformed,
             "allowed_exit_ips must be a non-empty list"},
            {"exit list empty",
             set("allowed_exit_ips", Json::array()),
             {},
             R::malformed,
             "allowed_exit_ips must be a non-empty list"},
            {"exit with leading zero",
             set("allowed_exit_ips", Json::array({"192.0.2.01"})),
             {},
             R::malformed,
             "allowed_exit_ips contains invalid IP"},
            {"exit with three parts",
             set("allowed_exit_ips", Json::array({"192.0.2"})),
             {},
             R::malformed,
             "allowed_exit_ips contains invalid IP"},
            {"exit not a string",
             set("allowed_exit_ips", Json::array({1})),
             {},
             R::malformed,
             "allowed_exit_ips contains invalid IP"},
            {"fractional number",
             {},
             set("manifest_version", 1.0),
             R::malformed,
             "manifest numbers must be integers"},
            {"exponent deep inside",
             {},
             [](Json& m) { m["nodes"][0]["transport"]["mtu"] = 1e3; },
             R::malformed,
             "manifest numbers must be integers"},
            {"member changed after signing",
             {},
             node("port", 444),
             R::invalidSignature,
             "signature verification failed"},
            {"member added after signing",
             {},
             set("extra", "x"),
             R::invalidSignature,
             "signature verification failed"},
            {"short signature",
             {},
             set("signature", "AAAA"),
             R::invalidSignature,
             "signature verification failed"},
            {"signed with another key",
             {},
             [&](Json& m) { m = stranger.signManifest(m, kKeyId); },
             R::invalidSignature,
             "signature verification failed"},
            {"expiry missing", drop("expires_at"), {}, R::malformed, "missing string field: expires_at"},
            {"expiry unreadable",
             set("expires_at", "next tuesday"),
             {},
             R::malformed,
             "invalid datetime field: expires_at"},
            {"expired", set("expires_at", "2026-01-01T11:59:59Z"), {}, R::expired, "manifest expired"},
            {"expired in another zone",
             set("expires_at", "2026-01-01T14:59:59+03:00"),
             {},
             R::expired,
             "manifest expired"},
            {"sequence as text", set("sequence", "7"), {}, R::malformed, "missing integer field: sequence"},
            {"sequence negative", set("sequence", -1), {}, R::malformed, "missing integer field: sequence"},
            {"sequence missing", drop("sequence"), {}, R::malformed, "missing integer field: sequence"},
            {"min version missing",
             drop("min_app_version"),
             {},
             R::malformed,
             "missing string field: min_app_version"},
            {"min version two parts",
             set("min_app_version", "1.1"),
             {},
             R::malformed,
             "version must be X.Y.Z"},
            {"min version with words",
             set("min_app_version", "1.1.x"),
             {},
             R::malformed,
             "version must be X.Y.Z"},
            {"min version newer",
             set("min_app_version", "1.1.14"),
             {},
             R::updateRequired,
             "app version is below min_app_version"},
            {"min version newer minor",
             set("min_app_version", "1.2.0"),
             {},
             R::updateRequired,
             "app version is below min_app_version"},
            {"no nodes", drop("nodes"), {}, R::malformed, "manifest nodes must be a non-empty list"},
            {"nodes empty",
             set("nodes", Json::array()),
             {},
             R::malformed,
             "manifest nodes must be a non-empty list"},
            {"nodes not objects",
             set("nodes", Json::array({1, "n"})),
             {},
             R::malformed,
             "manifest nodes must contain valid objects"},
            {"node without protocol",
             node("protocol", " "),
             {},
             R::malformed,
             "manifest node requires protocol"},
            {"node port too high",
             node("port", 65536),
             {},
             R::malformed,
             "manifest node requires host and valid port"},
            {"node without host",
             [](Json& m) { m["nodes"][0].erase("host"); },
             {},
             R::malformed,
             "manifest node requires host and valid port"},
        };
        // All rows share one store, since init() runs once for the whole function. The body is
        // built anew for each row so that defects do not add up.
        for (const Defect& d : defects) {
            Json body = baseBody();
            if (d.beforeSigning)
                d.beforeSigning(body);
            Json manifest = _signer.signManifest(body, kKeyId);
            if (d.afterSigning)
                d.afterSigning(manifest);
            try {
                verifier().verifyString(json::dump(manifest));
                // Ends the test at the first row that is accepted; the rows after it are then not
                // run.
                QFAIL(qPrintable(QStringLiteral("accepted: ") + QLatin1String(d.name)));
            } catch (const ManifestVerificationException& e) {
                // Reason and message are both compared, as many rows share the reason malformed
                // and only the message tells which check refused. The output names the row and
                // what was actually reported.
                QVERIFY2(e.reason() == d.reason && e.message() == d.message,
                         qPrintable(QLatin1String(d.name) + QStringLiteral(": ") +
                                    manifestRejectReasonName(e.reason()) + QStringLiteral(" / ") +
                                    e.message()));
            }
            // Checked in each round, directly after the refusal. A sequence stored too early would
            // otherwise stay in the shared store and not be traceable to its row.
            QVERIFY2(!_store->contains(kSequenceKey), d.name);
        }
    }

    void refusesTextThatIsNoManifest_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        // Cutting nine bytes removes the closing brace, so the text no longer parses. The data
        // function runs before init() and may therefore use _signer but not _store.
        QTest::newRow("truncated") << signedText(baseBody()).chopped(9)
                                   << QStringLiteral("manifest is not valid json");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("manifest is not valid json");
        QTest::newRow("list") << QByteArray("[1,2]") << QStringLiteral("manifest root must be an object");
        QTest::newRow("string") << QByteArray("\"m\"") << QStringLiteral("manifest root must be an object");
    }
    void refusesTextThatIsNoManifest() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        try {
            verifier().verifyString(text);
            QFAIL("accepted");
        } catch (const ManifestVerificationException& e) {
            // The four rows share this reason; text that does not parse and a root that is no
            // object differ only in the message.
            QCOMPARE(e.reason(), ManifestRejectReason::malformed);
            QCOMPARE(e.message(), message);
        }
    }

    // The forbidden-field check reads "endpoints" first, the nodes come from "nodes"; a forbidden field
    // fails before the signature is even looked at.
    void forbiddenFieldsAreCheckedBeforeTheSignature() {
        Json body = baseBody();
        // A clean "endpoints" list beside "nodes" is accepted, but its node e is not read: the
        // result has n1 alone.
        body["endpoints"] =
            Json::array({{{"node_id", "e"}, {"protocol", "vless"}, {"host", "x"}, {"port", 1}}});
        const VerifiedManifest v = verifier().verifyString(signedText(body));
        QCOMPARE(v.manifest.nodes().size(), 1);
        QCOMPARE(v.manifest.nodes()[0].nodeId(), QStringLiteral("n1"));

        Json manifest = _signer.signManifest(body, kKeyId);
        manifest["endpoints"][0]["url"] = "https://x";
        // "AAAA" is readable base64 and, had the signature been examined first, would have given
        // "signature verification failed". The message about the url field therefore shows the
        // order of the two checks.
        manifest["signature"] = "AAAA";
        try {
            verifier().verifyManifest(manifest);
            QFAIL("accepted");
        } catch (const ManifestVerificationException& e) {
            QCOMPARE(e.message(), QStringLiteral("public manifest endpoint contains forbidden field: url"));
        }
        // Nodes only under "endpoints": read from there.
        body.erase("nodes");
        // The first verification stored sequence 7 and this body carries 7 again, which is
        // allowed.
        QCOMPARE(verifier().verifyString(signedText(body)).manifest.nodes()[0].nodeId(), QStringLiteral("e"));
    }

    // The expiry equals the clock to the second and still passes, whereas 11:59:59 is refused in
    // the defect table. A manifest is expired only once the clock has gone past its time.
    void expiryAtTheCurrentInstantPasses() {
        Json body = baseBody();
        body["expires_at"] = "2026-01-01T12:00:00Z";
        QCOMPARE(verifier().verifyString(signedText(body)).manifest.nodes().size(), 1);
    }

    // The stored sequence only grows; the bootstrap path neither tests nor moves it.
    void sequenceRollback() {
        // Starts with a stored 7 so that equal, lower and higher numbers can be tried in turn on
        // the same store.
        _store->setInt(kSequenceKey, 7);
        Json body = baseBody();
        body["sequence"] = 7;
        // An equal number passes, so the same manifest can be verified again after it was
        // accepted. The refusal text "is not newer" applies to lower numbers only.
        verifier().verifyString(signedText(body));
        QCOMPARE(_store->getInt(kSequenceKey), std::optional<std::int64_t>(7));

        body["sequence"] = 6;
        try {
            verifier().verifyString(signedText(body));
            QFAIL("older sequence accepted");
        } catch (const ManifestVerificationException& e) {
            QCOMPARE(e.reason(), ManifestRejectReason::rollback);
            QCOMPARE(e.message(), QStringLiteral("manifest sequence is not newer"));
        }
        // The same body with sequence 6 is accepted once the check is off, and the stored 7 is not
        // lowered to 6.
        verifier().verifyString(signedText(body), /*enforceRollback=*/false);
        QCOMPARE(_store->getInt(kSequenceKey), std::optional<std::int64_t>(7));

        body["sequence"] = 9;
        body["expires_at"] = "2025-01-01T00:00:00Z"; // refused after the sequence check passed
        QVERIFY_THROWS_EXCEPTION(ManifestVerificationException, verifier().verifyString(signedText(body)));
        // The number is written only after the remaining checks have passed. If this expired
        // manifest had left its 9 behind, a valid one with 8 would be refused from then on.
        QCOMPARE(_store->getInt(kSequenceKey), std::optional<std::int64_t>(7));

        body["expires_at"] = "2026-06-01T00:00:00Z";
        verifier().verifyString(signedText(body));
        QCOMPARE(_store->getInt(kSequenceKey), std::optional<std::int64_t>(9));
    }

    void canonicalForm() {
        // Keys are sorted and no blanks are written, while the array keeps its order. Signer and
        // verifier must produce the same bytes, whatever order the members had in the file.
        QCOMPARE(ManifestCanonicalJson::encode(Json{{"b", 1}, {"a", Json::array({true, nullptr})}}),
                 std::string("{\"a\":[true,null],\"b\":1}"));
        QCOMPARE(ManifestCanonicalJson::encode(
                     Json{{"s", "q\"b\\/\b\t\n\f\r\x01\x1f ü"}, {"n", -12}, {"u", 18446744073709551615ull}}),
                 std::string("{\"n\":-12,\"s\":\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f "
                             "ü\",\"u\":18446744073709551615}"));
        // Keys compare as UTF-16: an astral character (a surrogate pair) sorts before U+FF61.
        const std::string astral = "\xF0\x9F\x98\x80", halfwidth = "\xEF\xBD\xA1";
        // The astral key starts with the unit D83D, which is below FF61, so it comes first.
        // Sorting by UTF-8 bytes would reverse the two, as EF is less than F0, and the signature
        // would no longer match.
        QCOMPARE(ManifestCanonicalJson::encode(Json{{halfwidth, 1}, {astral, 2}, {"z", 3}}),
                 "{\"z\":3,\"" + astral + "\":2,\"" + halfwidth + "\":1}");
        // The reader keeps 1 and 1.0 apart; only the integer is signable.
        QCOMPARE(ManifestCanonicalJson::encode(json::parse("{\"v\":1}")), std::string("{\"v\":1}"));
        QVERIFY_THROWS_EXCEPTION(ManifestVerificationException,
                                 ManifestCanonicalJson::encode(json::parse("{\"v\":1.0}")));
        // 2e0 equals 2 in value but is read as a floating-point number, so the notation decides
        // and not the value.
        QVERIFY_THROWS_EXCEPTION(ManifestVerificationException,
                                 ManifestCanonicalJson::encode(json::parse("[2e0]")));
        // A repeated key keeps its last value, so signer and verifier see one object.
        QCOMPARE(ManifestCanonicalJson::encode(json::parse("{\"a\":1,\"a\":2}")), std::string("{\"a\":2}"));
        // The signature cannot cover itself, and key_id is left out with it; any other member
        // stays in the signed text.
        const Json body =
            ManifestCanonicalJson::bodyForSigning(Json{{"key_id", "k"}, {"signature", "s"}, {"x", 1}});
        QVERIFY(body == (Json{{"x", 1}}));
    }

    void versionComparison() {
        // Parts are compared as numbers: 13 is more than 9, although as text "1.1.13" would sort
        // before "1.1.9".
        QCOMPARE(ManifestVerifier::compareVersions(QStringLiteral("1.1.13"), QStringLiteral("1.1.9")), 1);
        // The first differing part decides: 1 against 2 in the middle gives -1, and the 13 at the
        // end no longer matters.
        QCOMPARE(ManifestVerifier::compareVersions(QStringLiteral("1.1.13"), QStringLiteral("1.2.0")), -1);
        QCOMPARE(ManifestVerifier::compareVersions(QStringLiteral("1.1.13"), QStringLiteral("1.1.13")), 0);
    }

    void keyAsset_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("root list") << QByteArray("[]")
                                   << QStringLiteral("public keys root must be an object");
        // A "keys" member of the wrong type is reported like an absent one.
        QTest::newRow("no list") << QByteArray("{\"keys\":{}}") << QStringLiteral("public keys list missing");
        // The algorithm name is compared with its case, so "ed25519" is passed over, and so is the
        // number 1. Unusable entries are not errors by themselves; the refusal comes because no
        // key is left.
        QTest::newRow("other algorithm")
            << QByteArray("{\"keys\":[{\"key_id\":\"a\",\"public_key_b64\":\"AAAA\",\"alg\":\"ed25519\"},1]}")
            << QStringLiteral("no supported public keys");
        QTest::newRow("blank id")
            << QByteArray("{\"keys\":[{\"key_id\":\" \",\"public_key_b64\":\"AAAA\",\"alg\":\"Ed25519\"}]}")
            << QStringLiteral("no supported public keys");
    }
    void keyAsset() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        try {
            ManifestVerifier::publicKeysFromJson(text);
            QFAIL("accepted");
        } catch (const ManifestVerificationException& e) {
            QCOMPARE(e.reason(), ManifestRejectReason::malformed);
            QCOMPARE(e.message(), message);
        }
    }

    // Key ids are kept as written: one with spaces in the asset is never found.
    void keyIdsOfTheAssetAreNotTrimmed() {
        // The key is the right one, so the id with its blanks is the only thing that can make the
        // verification fail.
        const QByteArray asset = "{\"keys\":[{\"key_id\":\" k1 \",\"public_key_b64\":\"" +
                                 _signer.publicKey().toBase64() + "\",\"alg\":\"Ed25519\"}]}";
        const auto keys = ManifestVerifier::publicKeysFromJson(asset);
        QCOMPARE(keys.size(), std::size_t(1));
        QCOMPARE(keys.begin()->first, QStringLiteral(" k1 "));
        ManifestVerifier v(keys, *_store, _time);
        // The manifest carries the id exactly as the asset has it, yet it is trimmed to "k1"
        // before the lookup, and the map only holds " k1 ".
        Json manifest = _signer.signManifest(baseBody(), QStringLiteral(" k1 "));
        try {
            v.verifyManifest(manifest);
            QFAIL("accepted");
        } catch (const ManifestVerificationException& e) {
            QCOMPARE(e.reason(), ManifestRejectReason::invalidKeyId);
        }
        // A key that is not base64 raises FormatError and not ManifestVerificationException,
        // unlike the skipped entries in keyAsset_data(). A caller that loads keys has to expect
        // both types.
        QVERIFY_THROWS_EXCEPTION(
            FormatError,
            ManifestVerifier::publicKeysFromJson(
                "{\"keys\":[{\"key_id\":\"a\",\"public_key_b64\":\"@@\",\"alg\":\"Ed25519\"}]}"));
        // Broken JSON gives FormatError here too, while verifyString() reports broken text as
        // malformed.
        QVERIFY_THROWS_EXCEPTION(FormatError, ManifestVerifier::publicKeysFromJson("{"));
    }

    // The build signs the bootstrap asset with the key whose public half it ships.
    void builtAssetsVerify() {
        const auto keys =
            ManifestVerifier::publicKeysFromJson(readAsset(QString::fromLatin1(ManifestVerifier::kKeyAsset)));
        // The id comes from a build definition. Testing for it first also keeps the at() call
        // below from throwing.
        QVERIFY(keys.count(QStringLiteral(TAVRIN_MANIFEST_KEY_ID)));
        ManifestVerifier v(keys, *_store, _time);
        // Expiry is still checked, against the fixed clock and not today's date, so this says
        // nothing about whether the asset has expired by now. With false the store stays empty
        // even though the manifest is accepted.
        const VerifiedManifest bootstrap =
            v.verifyString(readAsset(QStringLiteral("manifest/bootstrap_signed_manifest.json")), false);
        QVERIFY(!bootstrap.manifest.nodes().isEmpty());
        QVERIFY(!_store->contains(kSequenceKey));
        // Compares the public half derived from the signing key file with the one in the key list,
        // which shows that both belong to one pair.
        QCOMPARE(ManifestSigner::fromPemFile(QStringLiteral(TAVRIN_MANIFEST_SIGNING_KEY_FILE)).publicKey(),
                 keys.at(QStringLiteral(TAVRIN_MANIFEST_KEY_ID)));
    }

private:
    // Not random: it counts 1, 2, 3 and so on, which is what makes each file name in init() unique
    // within the run.
    static int qrand_() {
        static int n = 0;
        return ++n;
    }
};

QTEST_GUILESS_MAIN(ManifestVerifierTest)
#include "test_manifest_verifier.moc"
