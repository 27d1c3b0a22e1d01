// tavrin_manifest_sign: build-time signing of manifest assets with the build's private key.
//   tavrin_manifest_sign pubkeys KEY.pem KEY_ID OUT   writes the application's key asset
//   tavrin_manifest_sign sign KEY.pem KEY_ID IN OUT   writes IN (an unsigned manifest) signed

#include "manifest_signer.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cstdio>
#include <exception>

using namespace tavrin;

namespace {

// QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed or short
// write throws and leaves an existing file at path as it was.
void writeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        // The count includes the program name: "pubkeys KEY.pem KEY_ID OUT" makes 5 arguments, and
        // the sign form with its extra IN makes 6.
        if (args.size() == 5 && args[1] == QLatin1String("pubkeys")) {
            writeFile(args[4], ManifestSigner::fromPemFile(args[2]).publicKeyAsset(args[3]));
            return 0;
        }
        if (args.size() == 6 && args[1] == QLatin1String("sign")) {
            QFile in(args[4]);
            if (!in.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + args[4].toStdString());
            const Json body = json::parse(in.readAll());
            // Signing adds named members, which only a JSON object can hold, so an array or a bare
            // value is refused first.
            if (!body.is_object())
                throw std::runtime_error("the manifest must be a JSON object");
            const Json signedManifest = ManifestSigner::fromPemFile(args[2]).signManifest(body, args[3]);
            // The indentation and final newline do not affect the signature, which covers the
            // canonical form and not the bytes written here.
            writeFile(args[5], QByteArray::fromStdString(signedManifest.dump(2) + "\n"));
            return 0;
        }
        std::fprintf(stderr, "usage: tavrin_manifest_sign pubkeys KEY.pem KEY_ID OUT\n"
                             "       tavrin_manifest_sign sign KEY.pem KEY_ID IN OUT\n");
        // Wrong usage exits with 2 and failed work with 1, so a build script can tell them apart.
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin_manifest_sign: %s\n", e.what());
        return 1;
    }
}
