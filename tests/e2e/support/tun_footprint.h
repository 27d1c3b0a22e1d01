#pragma once

#include <QString>
#include <QStringList>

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

} // namespace tavrin::testing
