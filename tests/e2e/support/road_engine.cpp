#include "support/road_engine.h"

#include "engine/engine_collaborators.h"
#include "runtime/windows_proxy_guard.h"
#include "runtime/windows_vpn_service.h"
#include "services/api_client.h"
#include "support/engine_harness.h"
#include "support/own_core_machine.h"
#include "support/process_state.h"
#include "support/run_until_done.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <signal.h>

namespace tavrin::testing {

const QString RoadProvider::kToken = QStringLiteral("token-road");
const QString RoadProvider::kDevice = QStringLiteral("device-road");

RoadProvider::RoadProvider(QStringList stubArgs) : _stub(std::move(stubArgs)) {
    if (!_stub.started())
        return;
    _stub.seed(
        {{"accounts", Json::array({{{"telegram_id", kUser},
                                    {"devices", Json::array({{{"device_id", json::toStd(kDevice)}}})}}})},
         {"sessions", Json::array({{{"token", json::toStd(kToken)},
                                    {"telegram_id", kUser},
                                    {"device_id", json::toStd(kDevice)}}})}});
}

void RoadProvider::seedProfile(const QStringList& links) {
    static const char* const kPlaces[][2] = {{"Helsinki", "FI"}, {"Amsterdam", "NL"}, {"Frankfurt", "DE"}};
    std::vector<SeedEndpoint> endpoints;
    for (qsizetype i = 0; i < links.size(); ++i)
        endpoints.push_back({json::toStd(plan::node(int(i) + 1)),
                             json::toStd(links[i]),
                             kPlaces[i % 3][0],
                             kPlaces[i % 3][1],
                             {}});
    _stub.seed(nodesSeed(endpoints));
}

RoadService::RoadService(RoadCore core)
    : _runner(qEnvironmentVariable("TAVRIN_SERVICE_PROGRAM"), roadCoreProgram(core)) {
    _started = _runner.start();
}

qint64 RoadService::coreProcessId() {
    const qint64 service = _runner.process().processId();
    for (const LiveProcess& process : liveProcesses())
        if (process.parent == service)
            return process.pid;
    return 0;
}

QString RoadService::error() const {
    return _started ? QString()
                    : QStringLiteral("the core service (TAVRIN_SERVICE_PROGRAM) did not answer on ") +
                          socketPath();
}

RoadEngine::RoadEngine(Options options) {
    _clock.start();
    if (options.elevated) {
        // The elevated runtime keeps its files in the administrators' folder: this engine's, not the
        // machine's.
        qputenv("TAVRIN_PROGRAM_DATA", _dir.filePath(QStringLiteral("programdata")).toUtf8());
        _sandbox.machine().setElevated(true);
    }
    auto api = std::make_shared<ApiClient>();
    api->setAuthSession(RoadProvider::kToken, RoadProvider::kDevice);
    auto profiles = std::make_shared<ConfigServiceProfileSource>(api);
    profiles->setTelegramId(QString::number(RoadProvider::kUser));

    // Without the service its socket and its installer do not exist, so every start runs the own core.
    const QString socket =
        options.service ? options.service->socketPath() : _dir.filePath(QStringLiteral("none.sock"));
    auto windows = std::make_unique<WindowsVpnService>(
        ownCoreOptions(_sandbox.machine(), _sandbox.prefs(), _dir, socket, options.core));
    _backend = windows.get();
    _runtime = std::make_shared<VpnRuntimeService>(std::move(windows));

    VpnProviderCollaborators c = VpnProviderCollaborators::production();
    c.runtime = _runtime;
    c.preferences = &_sandbox.prefs();
    c.profiles = profiles;
    c.account = std::make_shared<AuthServiceAccountBackend>(api, _sandbox.prefs());
    c.interfaces =
        WorkingTransportMemory::listingOfNames([] { return QStringList{QStringLiteral("wlan0")}; });
    // Each kind into its own list, and every line with its time.
    const EngineLogSinks lists = linesInto(console, logLines, events);
    c.logs.console = [this, lists](const char* tag, const QString& text) {
        lists.console(tag, text);
        _lines.push_back({_clock.elapsed(), console.constLast()});
    };
    c.logs.log = [this, lists](const QString& tag, const QString& text) {
        lists.log(tag, text);
        _lines.push_back({_clock.elapsed(), logLines.constLast()});
    };
    c.logs.event = [this, lists](const QString& tag, const QString& text) {
        lists.event(tag, text);
        _lines.push_back({_clock.elapsed(), events.constLast()});
    };
    _engine = std::make_unique<VpnProvider>(std::move(c));
}

RoadEngine::~RoadEngine() {
    // A test that failed while connected leaves the tunnel up, and with it the process-wide hook that
    // sends the application's own requests through the core's proxy: the next engine of the process
    // would find its requests sent to a dead proxy. The exit preparation undoes both.
    if (_engine->status().state() != VpnState::disconnected)
        runUntilDone(_engine->prepareForExit(), 30000);
    _engine.reset();
    _runtime.reset();
    // The backend kills its core without waiting, and a core a failed test left (or that a start still
    // in flight began) may outlive it: every core run from this engine's folder is ended and awaited
    // here, so the next engine finds the fixed proxy port free.
    endCoresUnder(_dir.path());
}

QCoro::Task<VpnState> RoadEngine::settled(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto done = [this] {
        const VpnState state = _engine->status().state();
        return state == VpnState::connected || state == VpnState::error;
    };
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const auto changed = co_await qCoro(_engine.get(), &VpnProvider::changed, left);
        (void)changed; // a change or the limit: the loop looks again either way
    }
    co_return _engine->status().state();
}

QString RoadEngine::runtimeFolder() const {
    return _backend->runtimeDir();
}

std::optional<QString> RoadEngine::exitAddress() {
    auto check = runUntilDone(_runtime->checkPublicIp(), 20000);
    if (!check->done || check->error || check->value->error || !check->value->body)
        return std::nullopt;
    return check->value->body->trimmed();
}

QStringList RoadEngine::proxySettings() {
    QStringList values;
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
        values << QLatin1String(name) + QLatin1Char('=') +
                      _sandbox.machine()
                          .registryValue(kInternetSettingsKey, QLatin1String(name))
                          .value_or(QStringLiteral("<absent>"));
    return values;
}

bool RoadEngine::connectedOn(const QString& node) const {
    return _engine->status().state() == VpnState::connected && _engine->activeEndpoint() &&
           _engine->activeEndpoint()->serverIp() == node;
}

std::optional<qint64> RoadEngine::lineAt(const QString& text, qint64 since) const {
    for (const Line& line : _lines)
        if (line.at >= since && line.text.contains(text))
            return line.at;
    return std::nullopt;
}

QString RoadEngine::transcript() const {
    QStringList all;
    for (const Line& line : _lines)
        all << line.text;
    return all.join(QLatin1Char('\n'));
}

void endCoresUnder(const QString& folder) {
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    QList<qint64> cores;
    for (const LiveProcess& process : liveProcesses()) {
        const QString program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(process.pid)).symLinkTarget();
        if (process.parent == QCoreApplication::applicationPid() && program.startsWith(prefix))
            cores << process.pid;
    }
    for (const qint64 pid : cores)
        ::kill(pid_t(pid), SIGKILL);
    // Only a hang is caught: a killed process is gone within moments.
    for (const qint64 pid : cores)
        if (!QTest::qWaitFor([pid] { return !processAlive(pid); }, 10000))
            qWarning("core %lld did not end after SIGKILL", pid);
}

QString absentNodeLink(const QString& address) {
    const QString name = QStringLiteral("n%1.nodes.tavrin.test").arg(address.section(QLatin1Char('.'), 3));
    return QStringLiteral("vless://%1@%2:443?type=ws&security=tls&sni=%3&host=%3&path=%4#node")
        .arg(QUuid::createUuid().toString(QUuid::WithoutBraces), address, name,
             QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("/ws"))));
}

QString RoadPeers::offerTwoNodes(std::unique_ptr<V2rayNode>& first, std::unique_ptr<V2rayNode>& second,
                                 const QString& a, const QString& b) {
    first = std::make_unique<V2rayNode>(V2rayNode::Vless, a);
    second = std::make_unique<V2rayNode>(V2rayNode::Vless, b);
    if (!first->started() || !second->started())
        return first->error() + second->error();
    provider.seedProfile({first->link(), second->link()});
    return {};
}

} // namespace tavrin::testing
