// The whole road from the host's window, as the user walks it: this process plays the desktop host (the
// application library's own entry, which sets its window up as the host's, builds the real engine and
// runs the loop) inside the test internet, with the world of scripts/run (tests/e2e/worlds/default.json):
// its two v2ray nodes leaving from their own addresses (the first given by host name), the provider
// stand-in with the signed manifest of them, the trace service, the captive-check host and the core
// service, which admits this program as the client. Real clicks and wheel turns on the window's items,
// found by objectName, carry the user through the first-run screen, the privacy consent, the anonymous
// sign-in, the power button and a switch of node on the servers tab; the addresses are read from the
// home tab's items and held against the node connected and what the trace service saw.

#include "base/app_data.h"
#include "engine/vpn_provider.h"
#include "host_entry.h"
#include "platform/host_view.h"
#include "runtime/runtime_folder.h"
#include "runtime/runtime_session_log.h"
#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"
#include "services/region_service.h"
#include "support/captive_portal.h"
#include "support/provider_stub.h"
#include "support/service_runner.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"
#include "support/world_nodes.h"
#include "ui/language_provider.h"
#include "ui/shell/tavrin_app.h"
#include "ui/translation_table.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cstdio>
#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// The English text of a key: the language the user picks on the first-run screen.
QString en(const char* key) {
    return TranslationTable::texts(QStringLiteral("en"))->value(QLatin1String(key));
}

// The peers the client meets, each started and checked before the client starts.
struct World {
    WorldNodes nodes;
    TraceProcess trace;
    CaptivePortal captive;
    ProviderStub provider{nodes.providerArgs()};
    // The core the run folder holds beside the service: the real one when it is built.
    ServiceRunner service{qEnvironmentVariable("TAVRIN_SERVICE_PROGRAM"),
                          qEnvironmentVariable("TAVRIN_RUN_CORE_PROGRAM")};
};

QString fileTail(const QString& path, int lines) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(no file ") + path + QLatin1Char(')');
    const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    return all.mid(std::max<qsizetype>(0, all.size() - lines)).join(QLatin1Char('\n'));
}

QString diagnosticLogPath() {
    return appDataDirectory() + QLatin1Char('/') + QLatin1String(DiagnosticLog::kLogFileName);
}

QString runtimeLogPath() {
    return RuntimeFolder::userDefault() + QLatin1Char('/') + QLatin1String(RuntimeSessionLog::kFileName);
}

QString runtimeLog() {
    QFile file(runtimeLogPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Every visible text of the window and its popups, with the name of the item or its nearest named
// ancestor: what the screen showed.
void collectTexts(QQuickItem* item, QStringList& out) {
    if (!item || !item->isVisible() || item->opacity() <= 0.0)
        return;
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) {
        QString name = item->objectName();
        for (QQuickItem* up = item->parentItem(); name.isEmpty() && up; up = up->parentItem())
            name = up->objectName();
        out << (name.isEmpty() ? QStringLiteral("?") : name) + QStringLiteral(": ") + text;
    }
    for (QQuickItem* child : item->childItems())
        collectTexts(child, out);
}

} // namespace

class HostRoadTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    std::unique_ptr<World> _world;
    QPointer<QQuickWindow> _window;
    TavrinApp* _app = nullptr;
    // Ends the loop when the application does not come up, or does not end after its window closed.
    QTimer _deadline;
    QString _deadlineWhat;

    // The host's first-frame call: the library set its window up as the host's; the walk starts once
    // the window shows.
    static void onShown(void* context, void*) {
        auto* self = static_cast<HostRoadTest*>(context);
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (auto* quick = qobject_cast<QQuickWindow*>(window);
                quick && quick->title() == QLatin1String(kHostWindowTitle))
                self->_window = quick;
        self->_deadline.stop();
        QTimer::singleShot(0, self, &HostRoadTest::drive);
    }

    void drive() {
        walkTheRoad();
        if (QTest::currentTestFailed()) {
            report();
            QCoreApplication::exit(1);
        }
    }

    void armDeadline(const QString& what, int ms) {
        _deadlineWhat = what;
        _deadline.start(ms);
    }

    QQuickItem* find(const QString& name) const { return findVisibleItem(_window, name); }
    QQuickItem* waitFor(const QString& name, int ms = 10000) const {
        return waitForVisibleItem(_window, name, ms);
    }
    // The shown popup (dialog or sheet) of this name, once its open transition is over; null until then.
    // Its closing is waited for on its own: the modal shade takes every click until it is over.
    QObject* openedPopup(const QString& name) const {
        for (QObject* candidate : _window->findChildren<QObject*>(name))
            if (candidate->inherits("QQuickPopup") && candidate->property("visible").toBool() &&
                candidate->property("opened").toBool())
                return candidate;
        return nullptr;
    }
    QObject* waitForPopup(const QString& name, int ms) const {
        QObject* found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = openedPopup(name)) != nullptr; }, ms);
        return found;
    }
    // A left click at the item's centre, once it is shown and enabled; false when it is not.
    bool click(QQuickItem* item) const {
        if (!item || !QTest::qWaitFor([item] { return item->isVisible() && item->isEnabled(); }, 10000))
            return false;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        if (!QRectF(0, 0, _window->width(), _window->height()).contains(centre))
            return false;
        QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return true;
    }
    bool click(const QString& name, int ms = 10000) const { return click(waitFor(name, ms)); }

    // Turns the mouse wheel over list until item lies wholly in its view; false when it never does. A
    // turn that moves nothing is sent again: on a loaded machine the list may not be laid out yet when
    // the first one comes.
    bool scrollIntoView(QQuickItem* list, QQuickItem* item) const {
        const auto inView = [&] {
            const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
            return view.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
        };
        QElapsedTimer clock;
        clock.start();
        while (!inView() && clock.elapsed() < 30000) {
            const double before = list->property("contentY").toDouble();
            const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
            QWheelEvent wheel(at, _window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(_window, &wheel);
            (void)QTest::qWaitFor(
                [&] {
                    return list->property("contentY").toDouble() != before &&
                           !list->property("moving").toBool();
                },
                2000);
        }
        return inView();
    }

    // The home tab's status label and the address on its card (the window is wide: the large card).
    QString statusLabel() const { return textOf(find(QStringLiteral("home_status_label"))); }
    QString homeAddress() const { return textOf(find(QStringLiteral("home_large_card_line_1"))); }
    // Whether a server row's radio mark holds its dot (the row is the choice or the connected one).
    bool rowMarked(int row) const {
        QQuickItem* radio = find(QStringLiteral("server_row_radio_%1").arg(row));
        return radio && !radio->childItems().isEmpty() && radio->childItems().first()->isVisible();
    }

    void walkTheRoad() {
        // The first node is given by host name: the client resolves it, and its exit is its address.
        const QString firstHost = _world->nodes.host(0);
        const QString firstNode = _world->nodes.address(0);
        const QString secondNode = _world->nodes.address(1);
        QVERIFY(firstHost != firstNode);
        QVERIFY(_window);
        QVERIFY(QTest::qWaitForWindowExposed(_window, 30000));
        _app = TavrinApp::create(qmlEngine(_window), nullptr);
        QVERIFY(_app && _app->vpn());
        // The host's window: its title and size, shown once its first frame is drawn.
        QCOMPARE(_window->title(), QString::fromLatin1(kHostWindowTitle));
        QCOMPARE(_window->size(), QSize(826, 532));
        QTRY_COMPARE_WITH_TIMEOUT(_window->opacity(), 1.0, 20000);

        // First run: English, then a place abroad, found by turning the wheel over the list.
        QVERIFY(waitFor(QStringLiteral("location_language_screen"), 30000));
        QVERIFY(click(QStringLiteral("language_chip_en")));
        QTRY_COMPARE(_app->language()->language(), QStringLiteral("en"));
        QQuickItem* next = find(QStringLiteral("location_continue"));
        QVERIFY(next && !next->isEnabled());
        QQuickItem* finland = find(QStringLiteral("location_tile_fi"));
        QVERIFY(finland);
        QVERIFY(scrollIntoView(find(QStringLiteral("location_list")), finland));
        QVERIFY(click(finland));
        QTRY_VERIFY(next->isEnabled());
        QVERIFY(click(next));

        // The privacy consent, then the anonymous sign-in against the provider stand-in.
        QVERIFY(waitFor(QStringLiteral("login_screen"), 30000));
        QPointer<QObject> consent = waitForPopup(QStringLiteral("consent_dialog"), 20000);
        QVERIFY(consent);
        QVERIFY(click(QStringLiteral("consent_accept")));
        QTRY_VERIFY(!consent || !consent->property("visible").toBool());
        QVERIFY(click(QStringLiteral("login_anon_button")));
        QVERIFY(waitFor(QStringLiteral("main_navigation_screen"), 60000));
        QVERIFY(!find(QStringLiteral("login_screen")));
        QCOMPARE(PreferenceStore::instance().getString(QLatin1String(RegionService::kSelectedLocationKey)),
                 std::optional<QString>(QStringLiteral("fi")));
        QVERIFY(!_world->provider.lastRequest(QStringLiteral("/api/auth/anon")).is_null());

        // A new guest account has no recovery phrase: the frame offers one first.
        QPointer<QObject> sheet = waitForPopup(QStringLiteral("recovery_sheet"), 30000);
        QVERIFY(sheet);
        QVERIFY(!textOf(find(QStringLiteral("recovery_phrase"))).isEmpty());
        QVERIFY(click(QStringLiteral("recovery_saved")));
        QTRY_VERIFY_WITH_TIMEOUT(!sheet || !sheet->property("visible").toBool(), 20000);

        // The power button: connected through the first node, by its name: the home tab shows the name
        // (no exit address is expected of a node given by name), the exit check saw its address.
        QVERIFY(find(QStringLiteral("home_screen")));
        QCOMPARE(statusLabel(), en("home_button_disconnected"));
        QCOMPARE(homeAddress(), QStringLiteral("—"));
        QVERIFY(click(QStringLiteral("power_button_area")));
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(), en("home_button_connected"), 120000);
        QVERIFY(_app->vpn()->activeEndpoint());
        QCOMPARE(_app->vpn()->activeEndpoint()->serverIp(), firstHost);
        QCOMPARE(homeAddress(), firstHost);
        // The trace service saw that address through the core that the core service runs.
        QVERIFY(runtimeLog().contains(QStringLiteral("core_mode=service_tun")));
        QVERIFY(runtimeLog().contains(QStringLiteral("got=%1 allowed=true").arg(firstNode)));
        saveShot(QStringLiteral("connected_first"));

        // The servers tab: the first node marked; a tap on the second switches to it.
        QVERIFY(click(QStringLiteral("nav_rail_1")));
        QVERIFY(waitFor(QStringLiteral("servers_screen")));
        QVERIFY(waitFor(QStringLiteral("server_row_1")));
        QTRY_VERIFY(rowMarked(0));
        QVERIFY(!rowMarked(1));
        QVERIFY(textOf(find(QStringLiteral("server_row_label_0"))) !=
                textOf(find(QStringLiteral("server_row_label_1"))));
        QVERIFY(click(QStringLiteral("server_row_1")));
        QTRY_VERIFY(rowMarked(1));

        // Back on the home tab: connected again, with the second node's exit address.
        QVERIFY(click(QStringLiteral("nav_rail_0")));
        QVERIFY(waitFor(QStringLiteral("home_screen")));
        QTRY_VERIFY_WITH_TIMEOUT(homeAddress() == secondNode && statusLabel() == en("home_button_connected"),
                                 120000);
        QVERIFY(runtimeLog().contains(QStringLiteral("got=%1 allowed=true").arg(secondNode)));
        saveShot(QStringLiteral("connected_second"));

        // Disconnected, then the window closed: the application ends its loop with 0.
        QVERIFY(click(QStringLiteral("power_button_area")));
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(), en("home_button_disconnected"), 60000);
        QCOMPARE(homeAddress(), QStringLiteral("—"));
        // Nothing on the way ended in a crash record (a QML error or an escaped exception).
        QVERIFY(!fileTail(diagnosticLogPath(), 100000).contains(QStringLiteral("[crash]")));

        // The close is the exit hook's to answer: the window refuses it, and the application ends later.
        armDeadline(QStringLiteral("the application did not end after its window closed"), 60000);
        _window->close();
    }

    void saveShot(const QString& name) const {
        const QString folder = qEnvironmentVariable("TAVRIN_SCREENSHOT_DIR") + QStringLiteral("/host_road");
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        if (_window && _window->grabWindow().save(path))
            std::fprintf(stderr, "host road: %s\n", qPrintable(path));
    }

    // What the screen showed and what the engine and the runtime logged, for a failure.
    void report() const {
        QStringList texts;
        for (QQuickItem* layer : windowLayers(_window))
            collectTexts(layer, texts);
        if (_window)
            saveShot(QStringLiteral("failure"));
        std::fprintf(stderr, "host road: the screen showed:\n  %s\n",
                     qPrintable(texts.join(QStringLiteral("\n  "))));
        if (_app && _app->vpn())
            std::fprintf(stderr, "host road: engine state %s, message key %s\n",
                         qPrintable(vpnStateName(_app->vpn()->status().state())),
                         qPrintable(_app->vpn()->messageKey().value_or(QStringLiteral("-"))));
        std::fprintf(stderr, "host road: the runtime's log:\n%s\n",
                     qPrintable(fileTail(runtimeLogPath(), 150)));
        std::fprintf(stderr, "host road: the diagnostic log:\n%s\n",
                     qPrintable(fileTail(diagnosticLogPath(), 150)));
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        QVERIFY(_home.isValid());
        // The user's folders, fresh, as the first start of an installation finds them.
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString folder = _home.filePath(QLatin1String(name));
            QVERIFY(QDir().mkpath(folder));
            qputenv(name, QFile::encodeName(folder));
        }
        QFile::setPermissions(_home.filePath(QStringLiteral("XDG_RUNTIME_DIR")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("TAVRIN_WINDOWS_EMULATOR_STATE",
                QFile::encodeName(_home.filePath(QStringLiteral("machine.json"))));

        _world = std::make_unique<World>();
        QVERIFY2(_world->nodes.started(), qPrintable(_world->nodes.error()));
        QVERIFY(_world->trace.started());
        QVERIFY2(_world->captive.ok(), qPrintable(_world->captive.errorString()));
        QVERIFY2(_world->provider.started(), qPrintable(_world->provider.error()));
        QVERIFY(_world->service.start());
        // The client finds the core service's pipe here.
        qputenv("TAVRIN_SERVICE_RUN_DIR", QFile::encodeName(_world->service.runDir()));
    }

    void cleanupTestCase() { _world.reset(); }

    void wholeRoad() {
        _deadline.setSingleShot(true);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            std::fprintf(stderr, "host road: %s\n", qPrintable(_deadlineWhat));
            report();
            QCoreApplication::exit(3);
        });
        armDeadline(QStringLiteral("the application drew no frame"), 90000);
        int argc = 1;
        char program[] = "tavrin_vpn";
        char* argv[] = {program, nullptr};
        TavrinHost host{};
        host.show = &HostRoadTest::onShown;
        host.context = this;
        const int code = tavrinAppMain(&argc, argv, &host);
        _deadline.stop();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(code, 0);
    }
};

TAVRIN_SCREEN_TEST_MAIN(HostRoadTest)
#include "test_host_road.moc"
