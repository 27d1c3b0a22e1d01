// Exceptions stop at the edge of the C++ that QML or a timer calls: a crash record in the diagnostic
// log, and the window goes on.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "services/diagnostic_log.h"
#include "support/await_task.h"
#include "ui/shell/guarded.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// A slot as every QML-called entry of the application is written.
class Thrower : public QObject {
    Q_OBJECT

public:
    int calls = 0;
    Q_INVOKABLE int fail() {
        return guarded("thrower", [this]() -> int {
            ++calls;
            throw std::runtime_error("slot failed on purpose");
        });
    }
};

QString crashRecords() {
    return awaitTask(DiagnosticLog::read());
}

} // namespace

class CrashEdgesTest : public QObject {
    Q_OBJECT

private slots:
    void slotCalledFromQml() {
        ScreenFixture f({.authenticated = true});
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        Thrower thrower;
        QQmlComponent component(&f.view->qml());
        component.setData(R"(
import QtQuick
MouseArea {
    objectName: "thrower_area"
    property QtObject target
    property int result: -1
    anchors.fill: parent
    onClicked: result = target.fail()
})",
                          QUrl());
        std::unique_ptr<QObject> made(component.createWithInitialProperties(
            {{QStringLiteral("target"), QVariant::fromValue<QObject*>(&thrower)}}));
        QVERIFY2(made, qPrintable(component.errorString()));
        auto* area = qobject_cast<QQuickItem*>(made.get());
        area->setParentItem(f.window()->contentItem());
        f.click(QStringLiteral("thrower_area"));
        f.click(QStringLiteral("thrower_area"));
        QCOMPARE(thrower.calls, 2);
        QCOMPARE(area->property("result").toInt(), 0);
        QTRY_VERIFY(crashRecords().contains(QStringLiteral("src=zone thrower: ")));
        QVERIFY(crashRecords().contains(QStringLiteral("slot failed on purpose")));
        QVERIFY(f.window()->isVisible());
        QVERIFY(f.find(QStringLiteral("main_navigation_screen")));
    }

    void timer() {
        ScreenFixture f({.authenticated = true});
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        QTimer::singleShot(0, [] { throw std::runtime_error("timer failed on purpose"); });
        QTRY_VERIFY(crashRecords().contains(QStringLiteral("src=platform")));
        QVERIFY(crashRecords().contains(QStringLiteral("timer failed on purpose")));
        // The loop still runs timers and the window still takes input.
        bool later = false;
        QTimer::singleShot(0, [&] { later = true; });
        QTRY_VERIFY(later);
        f.app->router()->push(QStringLiteral("/support"));
        QVERIFY(f.waitFor(QStringLiteral("support_chat_screen")));
        QVERIFY(f.window()->isVisible());
    }

    // A QML error (here a type error in a binding) is recorded as the framework's.
    void qmlErrorIsRecorded() {
        ScreenFixture f({.authenticated = true});
        // The error this test makes on purpose, which would otherwise fail it as any QML warning does.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("broken\\.qml.*undefinedName")));
        QQmlComponent component(&f.view->qml());
        component.setData("import QtQuick\nItem { property int n: undefinedName.length }",
                          QUrl("qrc:/broken.qml"));
        std::unique_ptr<QObject> made(component.create());
        QVERIFY(made);
        QTRY_VERIFY(crashRecords().contains(QStringLiteral("src=framework")));
        QVERIFY(crashRecords().contains(QStringLiteral("undefinedName")));
    }
};

TAVRIN_SCREEN_TEST_MAIN(CrashEdgesTest)
#include "test_crash_edges.moc"
