#include "support/split_sites.h"

#include "support/address_plan.h"
#include "support/test_internet.h"

#include <QHostAddress>

namespace tavrin::testing {

SplitSites::SplitSites() {
    for (const char* site : {plan::kBlockedSite, plan::kOpenSite, plan::kBlockedAddress, plan::kDomesticSite,
                             plan::kLanSite, plan::kForcedSite}) {
        _sites.push_back(std::make_unique<TraceProcess>(QLatin1String(site), QStringLiteral("sites")));
        if (!_sites.back()->started())
            _error += QStringLiteral("the trace service on %1 did not start; ").arg(QLatin1String(site));
    }
    std::optional<resolver::NameTable> names = resolver::readHostsFile(QStringLiteral("/etc/hosts"));
    if (!names) {
        _error += QStringLiteral("cannot read /etc/hosts");
        return;
    }
    // The public resolver knows the names of the internet, not those of the user's LAN, and one
    // blocked name only it knows: a lookup of that name at home would show in its record.
    names->remove(QLatin1String(plan::kHostsOnlyLanHost));
    names->remove(QLatin1String(plan::kOneLabelLanHost));
    names->insert(QLatin1String(plan::kResolverOnlyBlockedHost), {QHostAddress(QString(plan::kBlockedSite))});
    _resolver = std::make_unique<resolver::DnsResolver>(std::move(*names));
    QString error;
    InternetSide there;
    if (!_resolver->listen(QHostAddress(QString(plan::kResolver)), 53, &error))
        _error += error;
}

QString siteTrace(const char* host) {
    return QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(host));
}

} // namespace tavrin::testing
