/*
 * Builds the bytes of a manifest from a body and a test's spec, signed with a PEM key or carrying
 * one chosen defect. The constructor loads the key once and keeps the reason when that fails, so
 * publish then reports it, while placeholder needs no key. publish merges the overrides, settles
 * the sequence, applies the defect and serialises last. The sequence counter is the only state
 * that changes from one call to the next.
 */
#include "signed_manifests.h"

#include <QDateTime>

#include <stdexcept>

namespace tavrin::stub {

namespace {

using Json = nlohmann::ordered_json;

// A negative offset gives a time already past, as the expired defect needs.
std::string isoIn(qint64 seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

} // namespace

ManifestPublisher::ManifestPublisher() {
    QString path = qEnvironmentVariable("TAVRIN_MANIFEST_SIGNING_KEY");
    if (path.isEmpty())
        path = QStringLiteral(TAVRIN_MANIFEST_SIGNING_KEY_FILE);
    // A failed load must not escape the constructor: the publisher stays usable without a signer,
    // and the message is kept for publish to return.
    try {
        _signer.emplace(ManifestSigner::fromPemFile(path));
    } catch (const std::exception& e) {
        _unavailable = QString::fromUtf8(e.what());
    }
}

QByteArray ManifestPublisher::placeholder(const Json& body) {
    Json manifest = body;
    manifest["key_id"] = "stub";
    manifest["signature"] = "AAAA";
    manifest["sequence"] = 1;
    return QByteArray::fromStdString(manifest.dump());
}

std::optional<QByteArray> ManifestPublisher::publish(const Json& worldBody, const Json& spec,
                                                     QString* error) {
    if (!_signer) {
        *error = QStringLiteral("no manifest signing key: ") + _unavailable;
        return std::nullopt;
    }
    if (!spec.is_object()) {
        *error = QStringLiteral("signed_manifest must be an object");
        return std::nullopt;
    }
    Json body = worldBody;
    // The merge is shallow: a member given here replaces the world's whole member, so a new
    // "nodes" array drops all the old nodes.
    if (auto it = spec.find("body"); it != spec.end() && it->is_object()) {
        for (const auto& [key, value] : it->items())
            body[key] = value;
    }
    const std::string defect = spec.value("defect", std::string());
    // An explicit number wins over the defect and leaves the counter alone. From a counter of 100,
    // a plain publish takes 101, and an old_sequence after it carries 100 without moving the
    // counter.
    if (auto it = spec.find("sequence"); it != spec.end() && it->is_number_integer())
        body["sequence"] = it->get<std::int64_t>();
    else if (defect == "old_sequence")
        body["sequence"] = _sequence - 1;
    else
        body["sequence"] = ++_sequence;

    const QString keyId = QStringLiteral(TAVRIN_MANIFEST_KEY_ID);
    Json manifest;
    if (defect.empty() || defect == "old_sequence" || defect == "truncated") {
        manifest = _signer->signManifest(body, keyId);
    } else if (defect == "expired") {
        // Changed before signing, so the signature is valid and the expiry is the only thing to
        // refuse.
        body["expires_at"] = isoIn(-3600);
        manifest = _signer->signManifest(body, keyId);
    } else if (defect == "bad_signature") {
        manifest = _signer->signManifest(body, keyId);
        QByteArray signature =
            QByteArray::fromBase64(QByteArray::fromStdString(manifest["signature"].get<std::string>()));
        // One bit is flipped in the decoded bytes, so the text is still valid base64 of the same
        // length and only verification fails.
        signature[0] = char(signature[0] ^ 0x01);
        manifest["signature"] = signature.toBase64().toStdString();
    } else if (defect == "unknown_key") {
        // A key made for this one call signs under an id of its own.
        manifest = ManifestSigner::generate().signManifest(body, QStringLiteral("unknown-key"));
    } else if (defect == "forbidden_field") {
        if (!body["nodes"].is_array() || body["nodes"].empty()) {
            *error = QStringLiteral("forbidden_field needs a node");
            return std::nullopt;
        }
        // Added before signing, so the forbidden member is covered by a valid signature.
        body["nodes"][0]["config_link"] = "vless://00000000-0000-0000-0000-000000000000@" +
                                          body["nodes"][0].value("host", std::string()) +
                                          ":443?security=tls&type=ws";
        manifest = _signer->signManifest(body, keyId);
    } else {
        *error = QStringLiteral("unknown manifest defect: ") + QString::fromStdString(defect);
        return std::nullopt;
    }
    // Truncation cuts the finished bytes in half, after signing, which leaves broken JSON.
    QByteArray bytes = QByteArray::fromStdString(manifest.dump());
    if (defect == "truncated")
        bytes.truncate(bytes.size() / 2);
    return bytes;
}

} // namespace tavrin::stub
