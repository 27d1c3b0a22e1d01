#pragma once

// The real tunnel core's builds that the build found (TAVRIN_REAL_CORE_PROGRAMS, oldest release first,
// from scripts/build_real_core), as the judge of the documents the tests write: `sing-box check`.
// Without one (a machine without Go) a check passes with one line said; under CI=true, where the real
// core must have been built, its absence is the refusal.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin::testing {

QStringList realCorePrograms();
// "sing-box 1.12.25" for a program of the build's cache, else its path.
QString realCoreName(const QString& program);

// The first refusal of document by a real core, "sing-box <release>: <the core's line>", or nothing
// when every build accepts it. The builds check it at once.
std::optional<QString> realCoreRefusal(const QByteArray& document);

// Removes the terminal's colour codes from a line the real core printed.
QString withoutColours(QString line);

} // namespace tavrin::testing

// Fails the test with the real core's own line when a build refuses document.
#define TAVRIN_VERIFY_REAL_CORE(document)                                                                    \
    do {                                                                                                     \
        const std::optional<QString> refusal_ = ::tavrin::testing::realCoreRefusal(document);                \
        QVERIFY2(!refusal_, qPrintable(refusal_.value_or(QString())));                                       \
    } while (false)
