#include "service_fixture.h"

#include <QFile>

namespace tavrin::testing {

ServiceFixture::ServiceFixture()
    : ServiceRunner(QStringLiteral(TAVRIN_SERVICE_EXE), QStringLiteral(TAVRIN_FAKE_CORE)) {
    environment().insert("FAKE_CORE_REPORT", reportPath());
}

qint64 ServiceFixture::corePid() const {
    return coreReport().section('\n', 0, 0).toLongLong();
}

QString ServiceFixture::coreReport() const {
    QFile file(reportPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace tavrin::testing
