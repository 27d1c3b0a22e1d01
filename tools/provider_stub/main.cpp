// tavrin_provider_stub: the provider's API and manifest host for tests and the demo (README.md here).

#include "stub_server.h"
#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <exception>

using tavrin::tools::failStart;
using tavrin::tools::parseAddress;

using namespace tavrin::stub;

namespace {

// The steps run in a fixed order: options, addresses, certificates, state, listeners, event loop.
// A failure at any step before the loop returns what failStart gives, so no listener opens on a
// half-built setup.
int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The provider stand-in: API, manifest host and control endpoint."));
    parser.addHelpOption();
    // The environment variable is read once, while the option is built, and serves as its default
    // value; a --pki on the command line wins. With neither, the directory is an empty string.
    const QCommandLineOption pkiOpt(QStringLiteral("pki"),
                                    QStringLiteral("Certificate directory (default $TAVRIN_TEST_PKI)."),
                                    QStringLiteral("dir"), qEnvironmentVariable("TAVRIN_TEST_PKI"));
    const QCommandLineOption apiOpt(QStringLiteral("api"), QStringLiteral("API listener."),
                                    QStringLiteral("addr:port"), QStringLiteral("192.0.2.10:443"));
    const QCommandLineOption apiLeafOpt(QStringLiteral("api-leaf"), QStringLiteral("API certificate name."),
                                        QStringLiteral("name"), QStringLiteral("api"));
    const QCommandLineOption apiPlainOpt(QStringLiteral("api-plain"),
                                         QStringLiteral("Serve the API over plain HTTP."));
    const QCommandLineOption manifestOpt(QStringLiteral("manifest"),
                                         QStringLiteral("Manifest host listener."),
                                         QStringLiteral("addr:port"), QStringLiteral("192.0.2.11:443"));
    const QCommandLineOption manifestLeafOpt(QStringLiteral("manifest-leaf"),
                                             QStringLiteral("Manifest host certificate name."),
                                             QStringLiteral("name"), QStringLiteral("cdn"));
    const QCommandLineOption noManifestOpt(QStringLiteral("no-manifest"),
                                           QStringLiteral("Do not serve the manifest host."));
    const QCommandLineOption controlOpt(QStringLiteral("control"),
                                        QStringLiteral("Control listener (plain HTTP)."),
                                        QStringLiteral("addr:port"), QStringLiteral("127.0.0.1:7900"));
    const QCommandLineOption logOpt(QStringLiteral("log"),
                                    QStringLiteral("Append every request as a JSON line."),
                                    QStringLiteral("file"));
    const QCommandLineOption stateOpt(QStringLiteral("state"),
                                      QStringLiteral("Initial state (JSON, as POST /control/state)."),
                                      QStringLiteral("file"));
    // The default here fills in the help text and value(), but isSet() stays false for it. That is
    // enough, since the ProviderState constructor has already loaded this same file.
    const QCommandLineOption worldOpt(
        QStringLiteral("world"),
        QStringLiteral(
            "The world: nodes and the provider's answers (default tests/e2e/worlds/default.json)."),
        QStringLiteral("file"), tavrin::tools::defaultWorldFile());
    const QCommandLineOption manifestFileOpt(
        QStringLiteral("manifest-file"),
        QStringLiteral("Bytes served at /api/v2/manifest (e.g. a signed manifest)."), QStringLiteral("file"));
    const QCommandLineOption ruleSetsOpt(
        QStringLiteral("rule-sets"),
        QStringLiteral("Folder whose .srs files are served at /rule-set/NAME on the manifest host."),
        QStringLiteral("dir"));
    parser.addOptions({worldOpt, manifestFileOpt, ruleSetsOpt, pkiOpt, apiOpt, apiLeafOpt, apiPlainOpt,
                       manifestOpt, manifestLeafOpt, noManifestOpt, controlOpt, logOpt, stateOpt});
    // process() ends the program itself on --help or an unknown option, so the code below sees a
    // well-formed command line.
    parser.process(app);

    StubOptions options;
    if (!parseAddress(parser.value(apiOpt), &options.apiAddress, &options.apiPort))
        return failStart(QStringLiteral("bad --api"));
    // The address is checked even with --no-manifest, so a malformed --manifest fails the start
    // either way.
    if (!parseAddress(parser.value(manifestOpt), &options.manifestAddress, &options.manifestPort))
        return failStart(QStringLiteral("bad --manifest"));
    if (!parseAddress(parser.value(controlOpt), &options.controlAddress, &options.controlPort))
        return failStart(QStringLiteral("bad --control"));
    options.manifestEnabled = !parser.isSet(noManifestOpt);
    options.logFile = parser.value(logOpt);
    QString error;
    const QString pki = parser.value(pkiOpt);
    // With --api-plain the API keeps no TLS setup and no API certificate is read. Adding
    // --no-manifest as well means the certificate directory is not used at all.
    if (!parser.isSet(apiPlainOpt)) {
        options.apiTls = tavrin::tools::loadServerTls(pki, parser.value(apiLeafOpt), &error);
        if (!options.apiTls)
            return failStart(error);
    }
    if (options.manifestEnabled) {
        options.manifestTls = tavrin::tools::loadServerTls(pki, parser.value(manifestLeafOpt), &error);
        if (!options.manifestTls)
            return failStart(error);
    }

    StubServer server;
    // The world has to go in before the options below: setWorld ends in a reset, which would wipe
    // accounts, sessions or a manifest seeded earlier.
    if (parser.isSet(worldOpt)) {
        auto world = tavrin::tools::readWorld(parser.value(worldOpt), &error);
        if (!world)
            return failStart(error);
        server.state().setWorld(std::move(*world));
    }
    if (parser.isSet(stateOpt)) {
        QFile file(parser.value(stateOpt));
        if (!file.open(QIODevice::ReadOnly))
            return failStart(QStringLiteral("cannot read %1").arg(file.fileName()));
        // With exceptions turned off, malformed text parses to a discarded value. That is not an
        // object, so the one check below catches broken JSON as well as a valid array or number.
        const Json seed = Json::parse(file.readAll().toStdString(), nullptr, false);
        if (!seed.is_object())
            return failStart(QStringLiteral("%1 is not a JSON object").arg(file.fileName()));
        server.state().seed(seed);
    }
    // Applied after --state, so this file replaces a manifest the state file may have set. The
    // bytes are passed on as they are, with no check of form or signature.
    if (parser.isSet(manifestFileOpt)) {
        QFile file(parser.value(manifestFileOpt));
        if (!file.open(QIODevice::ReadOnly))
            return failStart(QStringLiteral("cannot read %1").arg(file.fileName()));
        server.state().seed(Json{{"manifest", file.readAll().toStdString()}});
    }
    if (parser.isSet(ruleSetsOpt)) {
        const QDir folder(parser.value(ruleSetsOpt));
        // Keys are bare file names, because the manifest host looks up what follows /rule-set/ in
        // the path: geo.srs in the folder answers /rule-set/geo.srs. Subfolders are not searched.
        std::map<QString, QByteArray> files;
        for (const QFileInfo& entry : folder.entryInfoList({QStringLiteral("*.srs")}, QDir::Files)) {
            QFile file(entry.filePath());
            if (!file.open(QIODevice::ReadOnly))
                return failStart(QStringLiteral("cannot read %1").arg(file.fileName()));
            files[entry.fileName()] = file.readAll();
        }
        // A folder that does not exist lists no entries, so a mistyped path also ends here instead
        // of starting with nothing to serve.
        if (files.empty())
            return failStart(QStringLiteral("no .srs file in %1").arg(folder.path()));
        server.state().setRuleSets(std::move(files));
    }
    // The state is complete before the listeners open, so the first request already sees the
    // world, the seed and the rule sets.
    if (!server.start(options, &error))
        return failStart(error);
    // Printed once start() has succeeded, so a script can wait for this line before it connects.
    // The manifest field is present even with --no-manifest.
    std::printf("provider_stub ready api=%s:%u manifest=%s:%u control=%s:%u\n",
                qPrintable(options.apiAddress.toString()), server.apiPort(),
                qPrintable(options.manifestAddress.toString()), server.manifestPort(),
                qPrintable(options.controlAddress.toString()), server.controlPort());
    // Into a pipe, stdout is buffered in blocks. Without the flush a waiting process would not get
    // the line, as exec() does not return until the application quits.
    std::fflush(stdout);
    return app.exec();
}

} // namespace

// A seed the state cannot take (a value of the wrong type) ends the start with its reason.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "provider_stub: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "provider_stub: failed\n");
    }
    // Reached only after an exception; a normal end returns the event loop's exit code from inside
    // the try.
    return 1;
}
