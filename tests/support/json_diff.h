#pragma once

// Tells where two JSON values part, so a failed comparison names the key path instead of printing two
// long documents. Key order counts (the documents are ordered), and 1, 1.0 and true are all different.

#include "base/json.h"

#include <QByteArray>
#include <QString>

namespace tavrin::testing {

// Empty when equal; otherwise "path: what differs", e.g. route.rules[3].outbound: expected "proxy",
// got "direct".
QString jsonDifference(const Json& expected, const Json& actual);

// For serialised documents: the first differing key path when both parse, else (or when the values
// agree but the bytes do not) the first differing byte offset with some text around it.
QString bytesDifference(const QByteArray& expected, const QByteArray& actual);

} // namespace tavrin::testing

// QVERIFY with the differing path as the failure text.
#define TAVRIN_COMPARE_JSON(actual, expected)                                                                \
    do {                                                                                                     \
        const QString tavrinJsonDiff = ::tavrin::testing::jsonDifference((expected), (actual));              \
        QVERIFY2(tavrinJsonDiff.isEmpty(), qPrintable(tavrinJsonDiff));                                      \
    } while (false)
