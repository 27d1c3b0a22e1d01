#include "ui/shell/guarded.h"

#include "base/async.h"
#include "services/diagnostic_log.h"

namespace tavrin {

void recordEdgeFailure(const char* label, std::exception_ptr error) {
    try {
        DiagnosticLog::logCrash(QStringLiteral("zone"),
                                QString::fromUtf8(label) + QStringLiteral(": ") + describeException(error));
    } catch (...) {
        // The crash record itself failed; nothing is left to tell.
    }
}

} // namespace tavrin
