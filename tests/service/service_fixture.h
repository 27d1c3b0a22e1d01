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
};

} // namespace tavrin::testing
