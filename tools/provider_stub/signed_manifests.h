#pragma once

// The manifests the stand-in publishes: signed with the build's manifest key (the private half the
// application's key asset belongs to), or with one scripted defect, so tests can watch the client refuse
// each kind of bad manifest.

#include "manifest_signer.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace tavrin::stub {

class ManifestPublisher {
public:
    static constexpr std::int64_t kFirstSequence = 100;

    // The key of TAVRIN_MANIFEST_SIGNING_KEY when set, else the build's; without one nothing is signed.
    ManifestPublisher();

    bool available() const { return _signer.has_value(); }
    void reset() { _sequence = kFirstSequence; }

    // The bytes of a manifest of body (the world's) per spec: {"defect": "expired" | "bad_signature" |
    // "old_sequence" | "unknown_key" | "forbidden_field" | "truncated", "body": {members replacing
    // body's}, "sequence": N}. A manifest without defect and without its own sequence takes the next
    // sequence; "old_sequence" is one below the last published. Absent with error for a bad spec.
    std::optional<QByteArray> publish(const nlohmann::ordered_json& body, const nlohmann::ordered_json& spec,
                                      QString* error);
    // What is served without a key: body in the manifest's shape with a placeholder signature.
    static QByteArray placeholder(const nlohmann::ordered_json& body);

private:
    std::optional<ManifestSigner> _signer;
    QString _unavailable;
    std::int64_t _sequence = kFirstSequence;
};

} // namespace tavrin::stub
