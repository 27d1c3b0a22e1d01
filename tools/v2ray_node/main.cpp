// tavrin_v2ray_node: writes the configuration of a v2ray node of the test internet and prints the
// node's share link, for scripts that run the node themselves (v2ray -config FILE). With --world, it
// writes every node of a world instead: DIR/NAME.json per v2ray node, DIR/NAME-PROTOCOL.core.json per
// node the real core serves (sing-box run -c FILE; an HTTP-upgrade node also gets
// DIR/NAME-PROTOCOL.front, the arguments of tavrin_upgrade_front, one a line) and DIR/world.json, the
// world with the credentials and keys it gave the nodes (for the provider stand-in's --world); it
// prints "NAME PROTOCOL ADDRESS HOST SERVER" per node (HOST: the name the provider gives it by, else its
// address again; SERVER: v2ray or core). Without --core (no real core to serve them) the nodes of
// other kinds are left out, with one line on standard error.
//
//   tavrin_v2ray_node --protocol vless|trojan --address ADDR --secret SECRET --config FILE
//                     [--path /ws] [--pki DIR] [--name FRAGMENT]
//   tavrin_v2ray_node --world FILE --out DIR [--pki DIR] [--core]

#include "node_config.h"
#include "test_world.h"
#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <cstdio>
#include <exception>

using tavrin::tools::failStart;

namespace {

bool save(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit())
        return true;
    *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
    return false;
}

// The node the real core serves: its document, and the front's arguments for HTTP upgrade.
bool writeCoreNode(const tavrin::tools::WorldJson& node, const QString& outDir, const QString& pki,
                   QString* error) {
    const auto spec = tavrin::tools::worldCoreNodeSpec(node, pki);
    if (!spec) {
        *error =
            QStringLiteral("a node of a kind no link gives: %1").arg(QString::fromStdString(node.dump()));
        return false;
    }
    const QString stem =
        outDir + QLatin1Char('/') + QString::fromStdString(tavrin::tools::worldEndpointId(node));
    if (!save(stem + QStringLiteral(".core.json"), tavrin::tools::coreServerConfig(*spec), error))
        return false;
    if (spec->kind != tavrin::tools::CoreNodeSpec::vlessHttpUpgrade)
        return true;
    const QStringList front{
        QStringLiteral("--pki"),    pki,
        QStringLiteral("--listen"), spec->address + QStringLiteral(":443"),
        QStringLiteral("--to"),     spec->address + QLatin1Char(':') + QString::number(spec->innerPort),
        QStringLiteral("--path"),   spec->path,
        QStringLiteral("--host"),   tavrin::tools::nodeServerName(spec->address)};
    return save(stem + QStringLiteral(".front"), front.join(QLatin1Char('\n')).toUtf8() + '\n', error);
}

int writeWorld(const QString& worldFile, const QString& outDir, const QString& pki, bool core) {
    QString error;
    auto world = tavrin::tools::readWorld(worldFile, &error);
    if (!world)
        return failStart(error);
    tavrin::tools::completeWorldSecrets(*world, pki);
    QDir().mkpath(outDir);
    auto& nodes = (*world)["nodes"];
    QStringList leftOut;
    for (auto it = nodes.begin(); it != nodes.end();) {
        const auto& node = *it;
        const QString name = QString::fromStdString(node.value("name", std::string()));
        const std::string protocol = node.value("protocol", std::string("vless"));
        if (tavrin::tools::worldNodeOnCore(node)) {
            if (!core) {
                leftOut << QStringLiteral("%1 (%2)").arg(name, QString::fromStdString(protocol));
                it = nodes.erase(it);
                continue;
            }
            if (!writeCoreNode(node, outDir, pki, &error))
                return failStart(error);
            std::printf("%s %s %s %s core\n", qPrintable(name), protocol.c_str(),
                        node.value("address", std::string()).c_str(),
                        tavrin::tools::worldNodeHost(node).c_str());
            ++it;
            continue;
        }
        const auto spec = tavrin::tools::worldNodeSpec(node, pki);
        if (!save(outDir + QLatin1Char('/') + name + QStringLiteral(".json"),
                  tavrin::tools::v2rayServerConfig(spec), &error))
            return failStart(error);
        std::printf("%s %s %s %s v2ray\n", qPrintable(name),
                    qPrintable(tavrin::tools::nodeProtocolName(spec.protocol)), qPrintable(spec.address),
                    tavrin::tools::worldNodeHost(node).c_str());
        ++it;
    }
    if (!leftOut.isEmpty())
        std::fprintf(
            stderr, "%s: no real core to serve them (scripts/build_real_core, then configure): left out %s\n",
            qPrintable(QCoreApplication::applicationName()), qPrintable(leftOut.join(QStringLiteral(", "))));
    if (!save(outDir + QStringLiteral("/world.json"), QByteArray::fromStdString(world->dump(2)), &error))
        return failStart(error);
    return 0;
}

int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes a v2ray node's configuration; prints its link."));
    parser.addHelpOption();
    const QCommandLineOption protocolOpt(QStringLiteral("protocol"), QStringLiteral("vless or trojan."),
                                         QStringLiteral("word"));
    const QCommandLineOption addressOpt(QStringLiteral("address"), QStringLiteral("The node's address."),
                                        QStringLiteral("addr"));
    const QCommandLineOption secretOpt(QStringLiteral("secret"),
                                       QStringLiteral("VLESS user id or Trojan password."),
                                       QStringLiteral("text"));
    const QCommandLineOption configOpt(QStringLiteral("config"), QStringLiteral("Where v2ray's file goes."),
                                       QStringLiteral("file"));
    const QCommandLineOption pathOpt(QStringLiteral("path"), QStringLiteral("WebSocket path."),
                                     QStringLiteral("path"), QStringLiteral("/ws"));
    const QCommandLineOption pkiOpt(QStringLiteral("pki"),
                                    QStringLiteral("Certificate directory (default $TAVRIN_TEST_PKI)."),
                                    QStringLiteral("dir"), qEnvironmentVariable("TAVRIN_TEST_PKI"));
    const QCommandLineOption nameOpt(QStringLiteral("name"), QStringLiteral("The link's fragment."),
                                     QStringLiteral("text"), QStringLiteral("node"));
    const QCommandLineOption worldOpt(QStringLiteral("world"), QStringLiteral("Every node of this world."),
                                      QStringLiteral("file"));
    const QCommandLineOption outOpt(QStringLiteral("out"), QStringLiteral("Where the world's files go."),
                                    QStringLiteral("dir"));
    const QCommandLineOption coreOpt(QStringLiteral("core"),
                                     QStringLiteral("A real core serves the world's nodes of other kinds."));
    parser.addOptions(
        {protocolOpt, addressOpt, secretOpt, configOpt, pathOpt, pkiOpt, nameOpt, worldOpt, outOpt, coreOpt});
    parser.process(app);
    if (parser.isSet(worldOpt)) {
        if (parser.value(outOpt).isEmpty())
            return failStart(QStringLiteral("--world wants --out"));
        return writeWorld(parser.value(worldOpt), parser.value(outOpt), parser.value(pkiOpt),
                          parser.isSet(coreOpt));
    }

    const auto protocol = tavrin::tools::parseNodeProtocol(parser.value(protocolOpt));
    if (!protocol)
        return failStart(QStringLiteral("--protocol wants vless or trojan"));
    for (const auto* option : {&addressOpt, &secretOpt, &configOpt}) {
        if (parser.value(*option).isEmpty())
            return failStart(QStringLiteral("--%1 is required").arg(option->names().constFirst()));
    }
    const QString pki = parser.value(pkiOpt);
    tavrin::tools::V2rayNodeSpec node;
    node.protocol = *protocol;
    node.address = parser.value(addressOpt);
    node.path = parser.value(pathOpt);
    node.secret = parser.value(secretOpt);
    node.certFile = pki + QStringLiteral("/nodes.crt");
    node.keyFile = pki + QStringLiteral("/nodes.key");

    QString error;
    if (!save(parser.value(configOpt), tavrin::tools::v2rayServerConfig(node), &error))
        return failStart(error);
    std::printf("%s\n", qPrintable(tavrin::tools::nodeShareLink(node, parser.value(nameOpt))));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return failStart(QString::fromUtf8(e.what()));
    } catch (...) {
        return failStart(QStringLiteral("an unexpected failure"));
    }
}
