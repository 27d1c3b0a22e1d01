// Every share link the project holds (the tests' tables, the fuzzers' seeds, the worlds of the test
// internet) through the link reader and the outbound builder: each document the builder writes passes
// the service's check and the real core's, so a link the real core would refuse is refused where it is
// read or built.

#include "core_config_check/config_schema.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/link_reading.h"
#include "support/real_core.h"
#include "test_world.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

using namespace tavrin;

namespace {

const QString kSource = QStringLiteral(TAVRIN_SOURCE_DIR);

// The share links written in text: up to a quote, a blank or a backslash (the end of a literal).
QStringList linksIn(const QString& text) {
    static const QRegularExpression link(
        QStringLiteral(R"((?:vless|trojan|hysteria2|hy2|tuic|anytls)://[^"'`\s\\<>]+)"));
    QStringList found;
    for (auto it = link.globalMatch(text); it.hasNext();) {
        QString item = it.next().captured();
        // A raw literal R"(...)" ends in ")".
        while (item.endsWith(u')') && item.count(u')') > item.count(u'('))
            item.chop(1);
        found.push_back(item);
    }
    return found;
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList projectLinks() {
    QSet<QString> seen;
    QStringList links;
    auto add = [&](const QStringList& found) {
        for (const QString& link : found) {
            if (!seen.contains(link)) {
                seen.insert(link);
                links.push_back(link);
            }
        }
    };
    for (const char* folder : {"tests", "fuzz/corpus"}) {
        QDirIterator files(kSource + u'/' + QLatin1String(folder), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (path.endsWith(QStringLiteral("/test_real_core_links.cpp")))
                continue;
            add(linksIn(readText(path)));
        }
    }
    // The worlds give their links through the provider's answer.
    QDirIterator worlds(kSource + QStringLiteral("/tests/e2e/worlds"), {QStringLiteral("*.json")},
                        QDir::Files);
    while (worlds.hasNext()) {
        QString error;
        auto world = tools::readWorld(worlds.next(), &error);
        if (!world)
            continue;
        tools::completeWorldSecrets(*world);
        add(linksIn(QString::fromStdString(tools::worldProfile(*world).dump())));
    }
    return links;
}

} // namespace

class RealCoreLinksTest : public QObject {
    Q_OBJECT

private slots:
    void everyDocumentPassesTheRealCore();
};

void RealCoreLinksTest::everyDocumentPassesTheRealCore() {
    const QStringList links = projectLinks();
    QVERIFY2(links.size() > 20, "the share links of the project were not found");
    const WindowsSingBoxConfigBuilder builder;
    QStringList faults;
    int built = 0;
    for (const QString& link : links) {
        QString readerReason;
        try {
            readerReason = testing::linkReaderRefusal(link);
        } catch (const std::exception& e) {
            readerReason = QString::fromUtf8(e.what());
        }
        QByteArray document;
        try {
            document = json::dump(builder.build(link, SingBoxConfigInputs{}));
        } catch (const std::exception& e) {
            qInfo().noquote() << "refused" << link
                              << "(reader:" << (readerReason.isEmpty() ? "taken" : readerReason)
                              << "; builder:" << e.what() << ")";
            continue;
        }
        ++built;
        if (auto error = coreconfig::configError(document.toStdString()))
            faults.push_back(link + QStringLiteral(": the service's check: ") +
                             QString::fromStdString(*error));
        if (auto refusal = testing::realCoreRefusal(document))
            faults.push_back(link + QStringLiteral(": ") + *refusal);
    }
    qInfo("%d links, %d documents built", int(links.size()), built);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

QTEST_GUILESS_MAIN(RealCoreLinksTest)
#include "test_real_core_links.moc"
