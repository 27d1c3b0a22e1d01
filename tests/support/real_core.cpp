/*
 * Writes a document to a temporary file, lets the configured core builds check it side by side and
 * turns the first failure into one text for the test. The programs come from an environment
 * variable; without them the outcome depends on whether the run is under CI. The two text helpers
 * give that failure a release name and plain output.
 */
#include "real_core.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtDebug>

#include <memory>
#include <utility>
#include <vector>

namespace tavrin::testing {

QStringList realCorePrograms() {
    return qEnvironmentVariable("TAVRIN_REAL_CORE_PROGRAMS").split(u':', Qt::SkipEmptyParts);
}

QString realCoreName(const QString& program) {
    // The cache keeps each build in "<release>-<tags>/sing-box".
    static const QRegularExpression release(QStringLiteral("^([0-9]+\\.[0-9]+\\.[0-9]+[^-]*)-"));
    // The release ends at the first dash after its three numbers: a folder 1.13.0-beta.1-tags
    // would give "sing-box 1.13.0".
    const auto match = release.match(QFileInfo(program).dir().dirName());
    return match.hasMatch() ? QStringLiteral("sing-box ") + match.captured(1) : program;
}

QString withoutColours(QString line) {
    // Matches colour sequences alone, such as ESC[31m or ESC[0m; other terminal codes stay in the
    // line.
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
    return line.remove(colour);
}

std::optional<QString> realCoreRefusal(const QByteArray& document) {
    const QStringList programs = realCorePrograms();
    if (programs.isEmpty()) {
        if (qEnvironmentVariable("CI") == u"true")
            return QStringLiteral("no real tunnel core was built (scripts/build_real_core)");
        // Static, so the line is said once per process, however many documents are checked.
        static bool said = false;
        if (!std::exchange(said, true))
            qInfo("no real tunnel core was built: its check of the documents is left out");
        return std::nullopt;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.json"));
    QFile file(path);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(document) != document.size())
        return QStringLiteral("cannot write the document for the real core");
    // Closing flushes the buffered text; a core started earlier could read an incomplete file.
    file.close();
    std::vector<std::unique_ptr<QProcess>> checks;
    // Starts the builds before waiting for the first, so the whole takes about as long as the
    // slowest. The processes are declared after dir and so are gone before the folder is removed.
    for (const QString& program : programs) {
        auto check = std::make_unique<QProcess>();
        check->setProcessChannelMode(QProcess::MergedChannels);
        check->setWorkingDirectory(dir.path());
        check->start(program, {QStringLiteral("check"), QStringLiteral("-c"), path});
        checks.push_back(std::move(check));
    }
    std::optional<QString> refusal;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        QProcess& check = *checks[i];
        // Only a hang is caught here; a check takes a fraction of a second.
        const bool ended = check.waitForFinished(120000);
        // Later builds are still waited for, but the first refusal in list order stands, not the
        // first to finish.
        if (refusal)
            continue;
        const QString output = withoutColours(QString::fromUtf8(check.readAll())).trimmed();
        if (!ended)
            refusal = realCoreName(programs[int(i)]) + QStringLiteral(": check did not end");
        else if (check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0)
            refusal = realCoreName(programs[int(i)]) + QStringLiteral(": ") +
                      (output.isEmpty() ? QStringLiteral("exit code %1").arg(check.exitCode()) : output);
    }
    return refusal;
}

} // namespace tavrin::testing
