#include "signed_manifests.h"

#include <QDateTime>

#include <stdexcept>

namespace tavrin::stub {

namespace {

using Json = nlohmann::ordered_json;

std::string isoIn(qint64 seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

// The stand-in's nodes, matching the endpoint ids of its default configuration answers.
Json defaultBody() {
    auto node = [](int n, const char* city, const char* country) {
        const std::string host = "203.0.113." + std::to_string(n);
        return Json{{"node_id", "n" + std::to_string(n) + "-vless"},
                    {"role", n == 1 ? "primary" : "reserve"},
                    {"protocol", "vless"},
                    {"host", host},
                    {"port", 443},
                    {"city", city},
                    {"country", country},
                    {"transport", {{"type", "ws"}, {"path", "/ws"}}}};
    };
    return Json{{"manifest_version", 1},
                {"profile_id", "stub-default"},
                {"generated_at", isoIn(0)},
                {"expires_at", isoIn(30 * 24 * 3600)},
                {"min_app_version", "1.0.0"},
                {"allowed_exit_ips", Json::array({"203.0.113.1", "203.0.113.2"})},
                {"nodes", Json::array({node(1, "Helsinki", "FI"), node(2, "Amsterdam", "NL")})}};
}

} // namespace

ManifestPublisher::ManifestPublisher() {
    QString path = qEnvironmentVariable("TAVRIN_MANIFEST_SIGNING_KEY");
    if (path.isEmpty())
        path = QStringLiteral(TAVRIN_MANIFEST_SIGNING_KEY_FILE);
    try {
        _signer.emplace(ManifestSigner::fromPemFile(path));
    } catch (const std::exception& e) {
        _unavailable = QString::fromUtf8(e.what());
    }
}

std::optional<QByteArray> ManifestPublisher::publish(const Json& spec, QString* error) {
    if (!_signer) {
        *error = QStringLiteral("no manifest signing key: ") + _unavailable;
        return std::nullopt;
    }
    if (!spec.is_object()) {
        *error = QStringLiteral("signed_manifest must be an object");
        return std::nullopt;
    }
    Json body = defaultBody();
    if (auto it = spec.find("body"); it != spec.end() && it->is_object()) {
        for (const auto& [key, value] : it->items())
            body[key] = value;
    }
    const std::string defect = spec.value("defect", std::string());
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
        body["expires_at"] = isoIn(-3600);
        manifest = _signer->signManifest(body, keyId);
    } else if (defect == "bad_signature") {
        manifest = _signer->signManifest(body, keyId);
        QByteArray signature =
            QByteArray::fromBase64(QByteArray::fromStdString(manifest["signature"].get<std::string>()));
        signature[0] = char(signature[0] ^ 0x01);
        manifest["signature"] = signature.toBase64().toStdString();
    } else if (defect == "unknown_key") {
        manifest = ManifestSigner::generate().signManifest(body, QStringLiteral("unknown-key"));
    } else if (defect == "forbidden_field") {
        body["nodes"][0]["config_link"] =
            "vless://00000000-0000-0000-0000-000000000000@203.0.113.1:443?security=tls&type=ws";
        manifest = _signer->signManifest(body, keyId);
    } else {
        *error = QStringLiteral("unknown manifest defect: ") + QString::fromStdString(defect);
        return std::nullopt;
    }
    QByteArray bytes = QByteArray::fromStdString(manifest.dump());
    if (defect == "truncated")
        bytes.truncate(bytes.size() / 2);
    return bytes;
}

} // namespace tavrin::stub
