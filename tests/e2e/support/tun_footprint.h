#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tavrin::testing {

// What the real core's auto_route leaves in the home side's network: its adapter, the policy rules at
// the priorities it uses (9000 to 9010), and the routes of its table 2022, both families.
struct TunFootprint {
    bool adapter = false;
    QStringList rules;
    QStringList routes;
    bool empty() const { return !adapter && rules.isEmpty() && routes.isEmpty(); }
    QString text() const {
        return QStringLiteral("adapter=%1\nrules:\n%2\nroutes:\n%3")
            .arg(adapter ? "tun0" : "none", rules.join(u'\n'), routes.join(u'\n'));
    }
};

TunFootprint tunFootprint();

// The stand-in core's TUN is an nftables capture (table "tavrin_core"), removed when that core stops. A
// stand-in killed while it starts leaves it behind, and it then refuses every TCP connection from home,
// as a leftover adapter does not on Windows. Removes it; true when one was there.
bool removeLeftoverStandInCapture();

// Whether the last start in a session's lines (from its "start_budget" line on) ran a TUN path out of
// its exit budget while every check still left from home, and so went on without a TUN: the adapter's
// routes came late. Beside other tests' network namespaces the kernel can hold a TUN core's route setup
// for seconds, past what a start allows it, and the start then falls back as it should.
bool tunRoutesWereLate(const QStringList& sessionLines);

// For the tests of a TUN mode, which judge the tunnel and not the machine's load: start() once more,
// after stop(), while its TUN routes came late (at most three starts). start() and stop() say whether
// they succeeded; lines() gives the session's lines. The result is the last start's.
bool startWithTunInTime(const std::function<bool()>& start, const std::function<bool()>& stop,
                        const std::function<QStringList()>& lines);

} // namespace tavrin::testing
