#pragma once

// The service program with the stand-in core of these tests, which reports what it was started with.

#include "support/process_state.h"
#include "support/service_runner.h"

namespace tavrin::testing {

class ServiceFixture : public ServiceRunner {
public:
    ServiceFixture();

    QString reportPath() const { return root() + "/core-report.txt"; }
    // The pid the stand-in core reported, 0 before it did.
    qint64 corePid() const;
    QString coreReport() const;
    // Copies the service program and the stand-in core into folder (made with mode, its parents 0755)
    // and runs them from there, as an install takes only programs no one but root can replace. The
    // program's path, or empty when they could not be placed.
    QString placePrograms(const QString& folder, unsigned mode = 0755);
};

} // namespace tavrin::testing
