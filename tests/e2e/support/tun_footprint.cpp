#include "support/tun_footprint.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>

namespace tavrin::testing {

namespace {

QStringList ipLines(const QStringList& arguments) {
    static const QString ip = QStandardPaths::findExecutable(
        QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    QProcess process;
    process.start(ip, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

TunFootprint tunFootprint() {
    TunFootprint footprint;
    footprint.adapter = QNetworkInterface::interfaceFromName(QStringLiteral("tun0")).isValid();
    for (const char* family : {"-4", "-6"}) {
        for (const QString& rule :
             ipLines({QLatin1String(family), QStringLiteral("rule"), QStringLiteral("show")})) {
            const int priority = rule.section(u':', 0, 0).toInt();
            // A rule naming an interface that has gone is marked so, but is the same rule.
            if (priority >= 9000 && priority <= 9010)
                footprint.rules << QLatin1String(family) + u' ' +
                                       QString(rule).remove(QStringLiteral(" [detached]")).simplified();
        }
        footprint.routes << ipLines({QLatin1String(family), QStringLiteral("route"), QStringLiteral("show"),
                                     QStringLiteral("table"), QStringLiteral("2022")});
    }
    return footprint;
}

} // namespace tavrin::testing
