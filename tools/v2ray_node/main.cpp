// tavrin_v2ray_node: writes the configuration of a v2ray node of the test internet and prints the
// node's share link, for scripts that run the node themselves (v2ray -config FILE). With --world, it
// writes every node of a world instead: DIR/NAME.json per node and DIR/world.json, the world with the
// credentials it gave the nodes (for the provider stand-in's --world); it prints "NAME PROTOCOL
// ADDRESS HOST" per node (HOST: the name the provider gives it by, else its address again).
//
//   tavrin_v2ray_node --protocol vless|trojan --address ADDR --secret SECRET --config FILE
//                     [--path /ws] [--pki DIR] [--name FRAGMENT]
//   tavrin_v2ray_node --world FILE --out DIR [--pki DIR]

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

int writeWorld(const QString& worldFile, const QString& outDir, const QString& pki) {
    QString error;
    auto world = tavrin::tools::readWorld(worldFile, &error);
    if (!world)
        return failStart(error);
    tavrin::tools::completeWorldSecrets(*world);
    QDir().mkpath(outDir);
    for (const auto& node : (*world)["nodes"]) {
        const QString name = QString::fromStdString(node.value("name", std::string()));
        const auto spec = tavrin::tools::worldNodeSpec(node, pki);
        if (!save(outDir + QLatin1Char('/') + name + QStringLiteral(".json"),
                  tavrin::tools::v2rayServerConfig(spec), &error))
            return failStart(error);
        std::printf("%s %s %s %s\n", qPrintable(name),
                    qPrintable(tavrin::tools::nodeProtocolName(spec.protocol)), qPrintable(spec.address),
                    tavrin::tools::worldNodeHost(node).c_str());
    }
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
    parser.addOptions(
        {protocolOpt, addressOpt, secretOpt, configOpt, pathOpt, pkiOpt, nameOpt, worldOpt, outOpt});
    parser.process(app);
    if (parser.isSet(worldOpt)) {
        if (parser.value(outOpt).isEmpty())
            return failStart(QStringLiteral("--world wants --out"));
        return writeWorld(parser.value(worldOpt), parser.value(outOpt), parser.value(pkiOpt));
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
