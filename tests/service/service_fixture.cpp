#include "service_fixture.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace tavrin::testing {

ServiceFixture::ServiceFixture()
    : ServiceRunner(QStringLiteral(TAVRIN_SERVICE_EXE), QStringLiteral(TAVRIN_FAKE_CORE)) {
    environment().insert("FAKE_CORE_REPORT", reportPath());
}

qint64 ServiceFixture::corePid() const {
    // The report's first line is the pid; a missing report or a first line that is no number
    // converts to 0.
    return coreReport().section('\n', 0, 0).toLongLong();
}

QString ServiceFixture::coreReport() const {
    QFile file(reportPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString ServiceFixture::placePrograms(const QString& folder, unsigned mode) {
    if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), mode) != 0)
        return {};
    const QString program = folder + "/tavrin_vpn_service";
    const QString core = folder + "/sing-box";
    // QFile::copy does not overwrite, so a folder that already holds either program makes this
    // return empty.
    if (!QFile::copy(QStringLiteral(TAVRIN_SERVICE_EXE), program) ||
        !QFile::copy(QStringLiteral(TAVRIN_FAKE_CORE), core))
        return {};
    for (const auto& file : {program, core}) {
        if (::chmod(QFile::encodeName(file).constData(), 0755) != 0)
            return {};
    }
    setProgram(program);
    environment().insert("TAVRIN_SERVICE_CORE_DIR", folder);
    return program;
}

} // namespace tavrin::testing
