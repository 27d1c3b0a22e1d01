// tavrin_v2ray_node: writes the configuration of a v2ray node of the test internet and prints the
// node's share link, for scripts that run the node themselves (v2ray -config FILE).
//
//   tavrin_v2ray_node --protocol vless|trojan --address ADDR --secret SECRET --config FILE
//                     [--path /ws] [--pki DIR] [--name FRAGMENT]

#include "node_config.h"
#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>

#include <cstdio>

using tavrin::tools::failStart;

int main(int argc, char** argv) {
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
    parser.addOptions({protocolOpt, addressOpt, secretOpt, configOpt, pathOpt, pkiOpt, nameOpt});
    parser.process(app);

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

    QSaveFile out(parser.value(configOpt));
    if (!out.open(QIODevice::WriteOnly) || out.write(tavrin::tools::v2rayServerConfig(node)) < 0 ||
        !out.commit())
        return failStart(QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString()));
    std::printf("%s\n", qPrintable(tavrin::tools::nodeShareLink(node, parser.value(nameOpt))));
    return 0;
}
