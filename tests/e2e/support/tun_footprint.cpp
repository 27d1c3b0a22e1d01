#include "support/tun_footprint.h"

#include "support/address_plan.h"

#include <QDebug>

#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>

namespace tavrin::testing {

namespace {

// Only the two sbin directories are searched, not PATH, and the result is kept for later calls. A
// command that cannot run gives an empty list, like one that prints nothing.
QStringList ipLines(const QStringList& arguments) {
    static const QString ip = QStandardPaths::findExecutable(
        QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    QProcess process;
    process.start(ip, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// The exit code of nft with these arguments; -1 when it cannot be run.
int nft(const QStringList& arguments) {
    static const QString program = QStandardPaths::findExecutable(
        QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

} // namespace

bool removeLeftoverStandInCapture() {
    bool found = false;
    for (const char* family : {"ip", "ip6"}) {
        const QStringList table{QLatin1String(family), QStringLiteral("tavrin_core")};
        if (nft(QStringList{QStringLiteral("list"), QStringLiteral("table")} + table) == 0) {
            found = true;
            nft(QStringList{QStringLiteral("delete"), QStringLiteral("table")} + table);
        }
    }
    return found;
}

TunFootprint tunFootprint() {
    TunFootprint footprint;
    footprint.adapter = QNetworkInterface::interfaceFromName(QStringLiteral("tun0")).isValid();
    for (const char* family : {"-4", "-6"}) {
        for (const QString& rule :
             ipLines({QLatin1String(family), QStringLiteral("rule"), QStringLiteral("show")})) {
            // A line such as "9001: from all lookup 2022" gives 9001 and is kept; 32766 is out of
            // range, and a line with no number in front gives 0 and is dropped.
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

bool tunRoutesWereLate(const QStringList& sessionLines) {
    // Walks back to the last start_budget line: with 5 lines and the mark at index 3, from stops
    // at 4 and mid(3) takes the last two. It reaches 0 when there is no mark.
    qsizetype from = sessionLines.size();
    while (from > 0 && !sessionLines[from - 1].contains(QLatin1String("start_budget ")))
        --from;
    if (from == 0)
        return false;
    const QStringList start = sessionLines.mid(from - 1);
    const QString fromHome =
        QStringLiteral("use_proxy=false got=%1 allowed=false").arg(QLatin1String(plan::kHome));
    const auto has = [&](const QString& text) { return !start.filter(text).isEmpty(); };
    // Each TUN mode needs its own test, as "core_mode=service_tun" does not contain
    // "core_mode=tun".
    return has(fromHome) && has(QStringLiteral("wait_ip_end reason=budgetExhausted")) &&
           !has(QStringLiteral("core_mode=service_tun")) && !has(QStringLiteral("core_mode=tun"));
}

bool startWithTunInTime(const std::function<bool()>& start, const std::function<bool()>& stop,
                        const std::function<QStringList()>& lines) {
    constexpr int kStarts = 3;
    for (int attempt = 1;; ++attempt) {
        const bool started = start();
        // A failed start is returned at once, and so is the third, whatever its lines say. stop()
        // runs only before another start, so a successful last start is left running for the
        // caller.
        if (!started || attempt == kStarts || !tunRoutesWereLate(lines()))
            return started;
        qInfo("the TUN routes came late (a busy kernel): starting again");
        if (!stop())
            return false;
    }
}

} // namespace tavrin::testing
