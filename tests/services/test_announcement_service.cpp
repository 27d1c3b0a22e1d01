// The dismissal of an announcement over the preference store, a store that cannot be written included.
// Fetching is tested against the provider stand-in in tests/e2e/test_support_service.cpp.

#include "services/announcement_service.h"
#include "services/preference_store.h"
#include "support/await_task.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

class AnnouncementServiceTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void dismissalIsRemembered() {
        PreferenceStore::useDirectory(_dir.filePath(QStringLiteral("prefs")));
        resultOf(AnnouncementService::markDismissed(4));
        QVERIFY(resultOf(AnnouncementService::isDismissed(4)));
        QVERIFY(!resultOf(AnnouncementService::isDismissed(5)));
    }

    // The overlay that dismissed it goes on; the failure reaches the console log only.
    void aStoreFailureIsLoggedNotRaised() {
        const QString blocker = _dir.filePath(QStringLiteral("not-a-folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        PreferenceStore::useDirectory(blocker + QStringLiteral("/prefs"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^TAVRIN_ANNOUNCEMENT state=dismiss_store_failed "
                                                            "id=7 error=cannot write preferences file ")));
        resultOf(AnnouncementService::markDismissed(7));
        QVERIFY(!resultOf(AnnouncementService::isDismissed(7)));
    }
};

QTEST_GUILESS_MAIN(AnnouncementServiceTest)
#include "test_announcement_service.moc"
