// The desktop host killed while connected, on the whole road: a signed-in user with automatic connect
// starts tavrin_vpn (offscreen, with throw-away folders) against the provider stand-in, two v2ray
// nodes, the trace service and the captive-check host. In system-proxy mode the host's own core ends
// with the host and the next start gives the user's proxy back from its backup; in service mode the
// service's core outlives the host, and the next start finds it.

#include "base/app_data.h"
#include "platform/data_protection.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "runtime/windows_proxy_guard.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/preference_store.h"
#include "services/region_service.h"
#include "support/captive_portal.h"
#include "support/process_state.h"
#include "support/provider_stub.h"
#include "support/run_until_done.h"
#include "support/service_runner.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const QString kForeign = QStringLiteral("corp.example:8080");
// The shell's automatic-connect preference (TavrinApp::kAutoConnectKey, a header of the screens' side).
const QString kAutoConnect = QStringLiteral("auto_connect");

QString hostProgram() {
    return qEnvironmentVariable("TAVRIN_HOST_PROGRAM");
}

// The live children of pid whose program file name is name.
QList<qint64> childrenNamed(qint64 parent, const QString& name) {
    QList<qint64> found;
    for (const LiveProcess& process : liveProcesses())
        if (process.parent == parent &&
            QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(process.pid))).fileName() ==
                name)
            found << process.pid;
    return found;
}

} // namespace

class HostCrashTest : public QObject {
    Q_OBJECT

    QTemporaryDir _root;
    std::unique_ptr<ProviderStub> _stub;
    std::unique_ptr<TraceProcess> _trace;
    std::unique_ptr<CaptivePortal> _portal;
    std::unique_ptr<V2rayNode> _node1, _node2;
    std::unique_ptr<WindowsCommandEmulator> _machine;
    std::unique_ptr<PreferenceStore> _preferences;
    QString _serviceRunDir;

    QString folder(const char* name) const { return _root.filePath(QLatin1String(name)); }

    QProcessEnvironment hostEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.insert(QLatin1String(name), folder(name));
        env.insert(QStringLiteral("TAVRIN_WINDOWS_EMULATOR_STATE"), folder("machine.json"));
        env.insert(QStringLiteral("TAVRIN_SERVICE_RUN_DIR"), _serviceRunDir);
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        return env;
    }

    void startHost(QProcess& host) {
        host.setProcessEnvironment(hostEnvironment());
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.setStandardOutputFile(_root.filePath(QStringLiteral("host.log")), QIODevice::Append);
        host.start(hostProgram(), {});
        QVERIFY(host.waitForStarted(10000));
    }

    QByteArray hostLog() const {
        QFile log(_root.filePath(QStringLiteral("host.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll().right(4000) : QByteArray();
    }

    std::optional<QString> proxyValue(const char* name) const {
        return _machine->registryValue(kInternetSettingsKey, QLatin1String(name));
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        QVERIFY2(QFileInfo::exists(hostProgram()), "TAVRIN_HOST_PROGRAM is not set");
        QVERIFY(_root.isValid());
        _node1 = std::make_unique<V2rayNode>(V2rayNode::Vless, plan::node(1));
        _node2 = std::make_unique<V2rayNode>(V2rayNode::Vless, plan::node(2));
        QVERIFY2(_node1->started() && _node2->started(), qPrintable(_node1->error() + _node2->error()));
        _trace = std::make_unique<TraceProcess>();
        QVERIFY(_trace->started());
        _portal = std::make_unique<CaptivePortal>();
        QVERIFY(_portal->ok());
        _stub = std::make_unique<ProviderStub>();
        QVERIFY2(_stub->started(), qPrintable(_stub->error()));
        _stub->seed(nodesSeedFor({{_node1.get(), "Helsinki", "FI"}, {_node2.get(), "Amsterdam", "NL"}}));

        // A user who signed in anonymously and picked a location, in the host's own files, reached the
        // way the host reaches them.
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            QVERIFY(QDir().mkpath(folder(name)));
        QFile::setPermissions(folder("XDG_RUNTIME_DIR"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        _machine = std::make_unique<WindowsCommandEmulator>(folder("machine.json"));
        qputenv("TAVRIN_WINDOWS_EMULATOR_STATE", folder("machine.json").toUtf8());
        setDataProtectionKeyFile(folder("XDG_CONFIG_HOME") +
                                 QStringLiteral("/tavrin-data-protection/user.key"));
        setAppDataDirectory(folder("XDG_DATA_HOME") + QStringLiteral("/tavrin_vpn"));
        PreferenceStore::useDirectory(appDataDirectory());
        _preferences =
            std::make_unique<PreferenceStore>(appDataDirectory() + QStringLiteral("/preferences.json"));
        ApiClient api;
        AuthService auth(api, *_preferences);
        auto signedIn = runUntilDone(auth.loginAnonymously());
        QVERIFY(signedIn->done && !signedIn->error);
        RegionService(*_preferences).selectLocation(QStringLiteral("FI"), false);
    }

    void cleanupTestCase() {
        _preferences.reset();
        _machine.reset();
        _stub.reset();
        _portal.reset();
        _trace.reset();
        _node2.reset();
        _node1.reset();
    }

    // Before each case: the user's own proxy in the machine's settings, no service, automatic connect.
    void init() {
        QFile::remove(_root.filePath(QStringLiteral("host.log")));
        _serviceRunDir = folder("no_service");
        QVERIFY(_machine->setRegistryValue(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "0x1"));
        QVERIFY(_machine->setRegistryValue(kInternetSettingsKey, "ProxyServer", "REG_SZ", kForeign));
        _machine->setElevationApproved(false); // the user declines the service's install prompt
        _preferences->setBool(kAutoConnect, true);
    }

    // A failed case's whole host log, beside the test's run, where it outlives the throw-away folder:
    // the message holds only its tail.
    void cleanup() {
        if (!QTest::currentTestFailed())
            return;
        const QString kept = QDir::current().filePath(
            QStringLiteral("e2e_test_host_crash.%1.log").arg(QLatin1String(QTest::currentTestFunction())));
        QFile::remove(kept);
        if (QFile::copy(_root.filePath(QStringLiteral("host.log")), kept))
            qInfo("the host's whole log: %s", qPrintable(kept));
    }

    // The host's own core dies with it; the next start puts the user's proxy back from the backup.
    void systemProxyCoreEndsWithTheKilledHost() {
        QProcess host;
        startHost(host);
        QList<qint64> cores;
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(cores = childrenNamed(host.processId(), QStringLiteral("sing-box"))).isEmpty() &&
                proxyValue("ProxyServer") != kForeign,
            hostLog().constData(), 120000);
        QCOMPARE(proxyValue("ProxyEnable"), QStringLiteral("0x1"));
        QVERIFY(proxyValue("ProxyServer")->startsWith(QStringLiteral("http=127.0.0.1:")));

        ::kill(pid_t(host.processId()), SIGKILL);
        QVERIFY(host.waitForFinished(5000));
        // A core left behind would run on for good: the wait only guards against that.
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(cores.first()), 10000);
        // Nothing ran the exit preparation: the proxy still points at the dead core.
        QVERIFY(proxyValue("ProxyServer")->startsWith(QStringLiteral("http=127.0.0.1:")));

        _preferences->setBool(kAutoConnect, false);
        QProcess next;
        startHost(next);
        QTRY_VERIFY2_WITH_TIMEOUT(proxyValue("ProxyServer") == kForeign, hostLog().constData(), 60000);
        QCOMPARE(proxyValue("ProxyEnable"), QStringLiteral("0x1"));
        next.terminate();
        QVERIFY(next.waitForFinished(30000));
        QCOMPARE(proxyValue("ProxyServer"), kForeign);
    }

    // The service's core is no child of the host: it keeps running after the host is killed, and the
    // next start finds it running.
    void serviceCoreOutlivesTheKilledHost() {
        const QString runFolder = QFileInfo(hostProgram()).absolutePath();
        ServiceRunner service(runFolder + QStringLiteral("/tavrin_vpn_service"),
                              runFolder + QStringLiteral("/sing-box"));
        service.environment().insert(QStringLiteral("TAVRIN_SERVICE_CLIENT_EXE"), hostProgram());
        QVERIFY(service.start());
        _serviceRunDir = service.runDir();
        const qint64 servicePid = service.process().processId();

        QProcess host;
        startHost(host);
        QList<qint64> cores;
        QTRY_VERIFY2_WITH_TIMEOUT(!(cores = childrenNamed(servicePid, QStringLiteral("sing-box"))).isEmpty(),
                                  hostLog().constData(), 120000);
        QVERIFY(childrenNamed(host.processId(), QStringLiteral("sing-box")).isEmpty());

        ::kill(pid_t(host.processId()), SIGKILL);
        QVERIFY(host.waitForFinished(5000));
        QTest::qWait(1500);
        QVERIFY(processAlive(cores.first()));

        _preferences->setBool(kAutoConnect, false);
        QProcess next;
        startHost(next);
        QTest::qWait(10000);
        QVERIFY2(processAlive(cores.first()), hostLog().constData());
        next.terminate();
        QVERIFY(next.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(HostCrashTest)
#include "test_host_crash.moc"
