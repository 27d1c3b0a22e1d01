#include "support/process_state.h"

#include <QFile>
#include <QString>

namespace tavrin::testing {

bool processAlive(qint64 pid) {
    if (pid <= 0)
        return false;
    // A zombie still answers kill(0); its state in /proc tells it apart.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const auto text = stat.readAll();
    const auto close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

} // namespace tavrin::testing
