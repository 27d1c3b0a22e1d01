// The desktop host's start, as the user meets it: tavrin_vpn from the run folder, under an Xvfb of its
// own (Mesa's software OpenGL), with throw-away home and data folders holding a returning user (signed in
// anonymously against the provider stand-in, location chosen, privacy terms accepted, recovery-code
// prompt seen), so that the window opens on the home screen. Each run times, from the host's own
// TAVRIN_START marks set against this program's clock (both the system's monotonic clock):
//   process start  this program starts the host -> the host's main
//   app object     main -> the application object made (library loaded, Qt, log, engine, language)
//   QML loaded     -> the main window's QML made
//   first frame    -> the window's first frame swapped onto the screen
// and, after the idle time on the home screen, the host's private memory (Private_Clean +
// Private_Dirty of /proc/PID/smaps_rollup: what this process alone holds, without the shared
// libraries' pages that other processes share). The host is then ended as the user's session would
// (SIGTERM, the exit preparation runs) before the next start. The first starts are cold and left out;
// the table gives every run and the median of the warm ones. Needs the test internet (the provider
// stand-in sits at the API's address there): outside it the program runs itself inside
// tests/e2e/test_internet (root).
//
//   build/release/bench/bench_host_start [--runs 5] [--cold 1] [--idle 10] [--shot FILE.png]

#include "base/app_data.h"
#include "base/start_marks.h"
#include "platform/data_protection.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/preference_store.h"
#include "services/region_service.h"
#include "support/address_plan.h"
#include "support/provider_stub.h"
#include "support/run_until_done.h"
#include "support/tunnel_nodes.h"
#include "ui/screens/login_view_model.h"
#include "ui/screens/main_navigation_view_model.h"

#include "test_internet_reexec.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

constexpr auto kProgram = "bench_host_start";
const char* const kFolders[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                "XDG_CACHE_HOME"};

// Ends the benchmark with why; thrown, so that the host, the X server and the stand-ins go with it.
[[noreturn]] void fail(const QString& why) {
    throw std::runtime_error(why.toStdString());
}

// The first line that process writes on its standard output, within 15 s.
std::optional<QByteArray> firstLine(QProcess& process) {
    QByteArray seen;
    QElapsedTimer waited;
    waited.start();
    while (!seen.contains('\n') && process.state() != QProcess::NotRunning && waited.elapsed() < 15000) {
        process.waitForReadyRead(200);
        seen += process.readAllStandardOutput();
    }
    if (!seen.contains('\n'))
        return std::nullopt;
    return seen.left(seen.indexOf('\n'));
}

// An X server of this program's own; gone with it.
class Xvfb {
public:
    Xvfb() {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // -displayfd 1: the server picks a free display and writes its number on standard output.
        _process.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1600x1200x24")});
        const auto line = firstLine(_process);
        if (!line)
            fail(QStringLiteral("Xvfb gave no display"));
        _display = QStringLiteral(":") + QString::fromLatin1(line->trimmed());
    }
    ~Xvfb() {
        _process.terminate();
        if (!_process.waitForFinished(5000))
            _process.kill();
        _process.waitForFinished(5000);
    }
    const QString& display() const { return _display; }

private:
    QProcess _process;
    QString _display;
};

// The returning user's world: the provider stand-in with a profile of two v2ray nodes, and the host's
// own folders seeded the way the host reaches them.
class World {
public:
    World() {
        if (!_root.isValid())
            fail(QStringLiteral("no temporary folder"));
        _node1 = std::make_unique<V2rayNode>(V2rayNode::Vless, plan::node(1));
        _node2 = std::make_unique<V2rayNode>(V2rayNode::Vless, plan::node(2));
        if (!_node1->started() || !_node2->started())
            fail(QStringLiteral("the nodes did not start: ") + _node1->error() + _node2->error());
        _stub = std::make_unique<ProviderStub>();
        if (!_stub->started())
            fail(_stub->error());
        _stub->seed(nodesSeedFor({{_node1.get(), "Helsinki", "FI"}, {_node2.get(), "Amsterdam", "NL"}}));

        for (const char* name : kFolders)
            QDir().mkpath(folder(name));
        QFile::setPermissions(folder("XDG_RUNTIME_DIR"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // A fresh emulated machine (its MachineGuid gives the device id), in the host's file.
        const WindowsCommandEmulator machine(folder("machine.json"));
        qputenv("TAVRIN_WINDOWS_EMULATOR_STATE", folder("machine.json").toUtf8());
        setDataProtectionKeyFile(folder("XDG_CONFIG_HOME") +
                                 QStringLiteral("/tavrin-data-protection/user.key"));
        setAppDataDirectory(folder("XDG_DATA_HOME") + QStringLiteral("/tavrin_vpn"));
        PreferenceStore::useDirectory(appDataDirectory());
        PreferenceStore preferences(appDataDirectory() + QStringLiteral("/preferences.json"));
        ApiClient api;
        AuthService auth(api, preferences);
        const auto signedIn = runUntilDone(auth.loginAnonymously());
        if (!signedIn->done || signedIn->error)
            fail(QStringLiteral("the anonymous sign-in failed"));
        RegionService(preferences).selectLocation(QStringLiteral("FI"), false);
        preferences.setBool(QLatin1String(LoginViewModel::kConsentKey), true);
        preferences.setBool(QLatin1String(MainNavigationViewModel::kRecoveryPromptShownKey), true);
    }

    QString folder(const char* name) const { return _root.filePath(QLatin1String(name)); }

    // How often the provider was asked for the signed-in user's profile: a start that restored the
    // saved session asks once.
    int profileFetches() const {
        int count = 0;
        for (const Json& request : _stub->requests())
            count += request.value("path", std::string()).rfind("/api/config/", 0) == 0;
        return count;
    }

    QProcessEnvironment hostEnvironment(const QString& display) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : kFolders)
            env.insert(QLatin1String(name), folder(name));
        env.insert(QStringLiteral("TAVRIN_WINDOWS_EMULATOR_STATE"), folder("machine.json"));
        // No core service on this machine: its socket folder stays empty.
        env.insert(QStringLiteral("TAVRIN_SERVICE_RUN_DIR"), folder("no_service"));
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        // The application's console lines (the sign-in's among them) on standard error.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        return env;
    }

private:
    QTemporaryDir _root;
    std::unique_ptr<V2rayNode> _node1, _node2;
    std::unique_ptr<ProviderStub> _stub;
};

struct Run {
    double processStart = 0, appObject = 0, qmlLoaded = 0, firstFrame = 0, total = 0;
    double privateMb = 0, rssMb = 0;
    bool home = false; // the saved session was restored and the profile fetched: the home screen
};

// Private_Clean + Private_Dirty and Rss of pid, in MB, or absent.
std::optional<std::pair<double, double>> memoryOf(qint64 pid) {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::map<QByteArray, double> kb;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields.at(0).endsWith(':'))
            kb[fields.at(0).chopped(1)] = fields.at(1).toDouble();
    }
    if (!kb.count("Private_Clean") || !kb.count("Private_Dirty") || !kb.count("Rss"))
        return std::nullopt;
    return std::pair{(kb["Private_Clean"] + kb["Private_Dirty"]) / 1024.0, kb["Rss"] / 1024.0};
}

// The host's window as it stands, into file (tools/window_shot, once).
void saveShot(const QString& display, const QString& file) {
    QProcess shooter;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    shooter.setProcessEnvironment(env);
    shooter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shooter.start(QStringLiteral(TAVRIN_BENCH_WINDOW_SHOT),
                  {QStringLiteral("--out"), file, QStringLiteral("--title"), QStringLiteral("Tavrin VPN")});
    const bool saved = firstLine(shooter).has_value();
    shooter.terminate();
    shooter.waitForFinished(5000);
    if (!saved)
        std::fprintf(stderr, "%s: no screenshot of the window\n", kProgram);
}

Run runOnce(const World& world, const QString& display, const QString& program, int idleSeconds,
            const QString& shot) {
    const int fetchesBefore = world.profileFetches();
    QProcess host;
    host.setProcessEnvironment(world.hostEnvironment(display));
    host.setProcessChannelMode(QProcess::MergedChannels);
    const qint64 startNs = monotonicNs();
    host.start(program, {});
    if (!host.waitForStarted(10000))
        fail(QStringLiteral("tavrin_vpn did not start: ") + host.errorString());

    static const QRegularExpression mark(
        QStringLiteral("^TAVRIN_START phase=(\\w+) ms=[\\d.]+ clock_ms=([\\d.]+)$"),
        QRegularExpression::MultilineOption);
    QByteArray log;
    std::map<QString, double> at; // phase -> ms since this program started the host
    const auto read = [&] {
        log += host.readAll();
        // Whole lines only: a mark whose clock is still on its way is read with the next.
        const QString lines = QString::fromUtf8(log.left(log.lastIndexOf('\n') + 1));
        for (auto it = mark.globalMatch(lines); it.hasNext();) {
            const auto found = it.next();
            at[found.captured(1)] = found.captured(2).toDouble() - double(startNs) / 1e6;
        }
    };
    QElapsedTimer waited;
    waited.start();
    while (!at.count(QStringLiteral("first_frame")) && host.state() == QProcess::Running &&
           waited.elapsed() < 60000) {
        host.waitForReadyRead(100);
        read();
    }
    if (!at.count(QStringLiteral("first_frame"))) {
        QFile wchan(QStringLiteral("/proc/%1/wchan").arg(host.processId()));
        const QByteArray waitsIn = wchan.open(QIODevice::ReadOnly) ? wchan.readAll() : QByteArray("-");
        fail(QStringLiteral("no first frame in %1 s (the host waits in %2); it said:\n")
                 .arg(waited.elapsed() / 1000)
                 .arg(QString::fromLatin1(waitsIn)) +
             QString::fromUtf8(log.right(4000)));
    }

    // Idle on the home screen, reading what the host writes meanwhile.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < qint64(idleSeconds) * 1000 && host.state() == QProcess::Running) {
        host.waitForReadyRead(int(std::max<qint64>(1, qint64(idleSeconds) * 1000 - idle.elapsed())));
        read();
    }
    if (host.state() != QProcess::Running)
        fail(QStringLiteral("the host ended while idle:\n") + QString::fromUtf8(log.right(4000)));
    const auto memory = memoryOf(host.processId());
    if (!memory)
        fail(QStringLiteral("no /proc/%1/smaps_rollup").arg(host.processId()));
    if (!shot.isEmpty())
        saveShot(display, shot);

    host.terminate();
    if (!host.waitForFinished(30000)) {
        host.kill();
        host.waitForFinished(5000);
        fail(QStringLiteral("the host did not end on SIGTERM"));
    }
    read();
    for (const char* phase : {"main", "app_object", "qml_loaded"})
        if (!at.count(QLatin1String(phase)))
            fail(QStringLiteral("the host wrote no %1 mark").arg(QLatin1String(phase)));

    Run run;
    run.processStart = at[QStringLiteral("main")];
    run.appObject = at[QStringLiteral("app_object")] - at[QStringLiteral("main")];
    run.qmlLoaded = at[QStringLiteral("qml_loaded")] - at[QStringLiteral("app_object")];
    run.firstFrame = at[QStringLiteral("first_frame")] - at[QStringLiteral("qml_loaded")];
    run.total = at[QStringLiteral("first_frame")];
    run.privateMb = memory->first;
    run.rssMb = memory->second;
    run.home = world.profileFetches() > fetchesBefore;
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QByteArray loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
}

void printRow(const char* label, const Run& r, const char* note) {
    std::printf("%-8s %9.1f %10.1f %9.1f %9.1f %9.1f %9.1f %9.1f  %s\n", label, r.processStart, r.appObject,
                r.qmlLoaded, r.firstFrame, r.total, r.privateMb, r.rssMb, note);
}

// What the command line asks for.
struct Options {
    int runs = 5, cold = 1, idleSeconds = 10;
    QString program, shot;
};

// The runs and their table; throws when a run fails.
int runBenchmark(const Options& options) {
    const int runs = options.runs, cold = options.cold, idleSeconds = options.idleSeconds;
    const QString& program = options.program;

    const QByteArray loadBefore = loadAverage();
    const Xvfb xvfb;
    const World world;

    std::printf("tavrin_vpn: start to first frame in ms, memory after %d s idle on the home screen in MB\n",
                idleSeconds);
    std::printf("host: %s\n", qPrintable(program));
    std::printf("  process     this program starts the host -> the host's main\n"
                "  app_object  -> the application object made (library, Qt, log, engine, language)\n"
                "  qml         -> the main window's QML loaded\n"
                "  frame       -> the first frame swapped onto the screen\n"
                "  total       start -> first frame\n"
                "  private     Private_Clean + Private_Dirty of /proc/PID/smaps_rollup; rss its Rss\n\n");
    std::printf("%-8s %9s %10s %9s %9s %9s %9s %9s\n", "run", "process", "app_object", "qml", "frame",
                "total", "private", "rss");
    std::vector<Run> warm;
    for (int i = 0; i < cold + runs; ++i) {
        const Run run = runOnce(world, xvfb.display(), program, idleSeconds, options.shot);
        const bool isCold = i < cold;
        const QByteArray label =
            (isCold ? "cold " : "warm ") + QByteArray::number(isCold ? i + 1 : i - cold + 1);
        printRow(label.constData(), run, run.home ? (isCold ? "(left out)" : "") : "NOT ON THE HOME SCREEN");
        std::fflush(stdout);
        if (!run.home)
            fail(QStringLiteral("the saved session was not restored: the window was not on the home screen"));
        if (!isCold)
            warm.push_back(run);
    }
    const auto column = [&](double Run::*field) {
        std::vector<double> values;
        for (const Run& r : warm)
            values.push_back(r.*field);
        return median(values);
    };
    Run mid;
    mid.processStart = column(&Run::processStart);
    mid.appObject = column(&Run::appObject);
    mid.qmlLoaded = column(&Run::qmlLoaded);
    mid.firstFrame = column(&Run::firstFrame);
    mid.total = column(&Run::total);
    mid.privateMb = column(&Run::privateMb);
    mid.rssMb = column(&Run::rssMb);
    printRow("median", mid, "(warm runs; each column on its own)");
    std::printf("\nload average before: %s; after: %s; %d processors\n", loadBefore.constData(),
                loadAverage().constData(), QThread::idealThreadCount());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!bench::runInsideTestInternet(argc, argv))
        return 1;
    if (qEnvironmentVariableIsEmpty("TAVRIN_PROVIDER_STUB"))
        qputenv("TAVRIN_PROVIDER_STUB", TAVRIN_BENCH_PROVIDER_STUB);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times tavrin_vpn's start to its first frame and its memory on "
                       "the idle home screen."));
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Warm runs (5)."),
                                        QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption coldOption(QStringLiteral("cold"), QStringLiteral("Cold runs, left out (1)."),
                                        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption idleOption(
        QStringLiteral("idle"), QStringLiteral("Seconds on the home screen before the memory is read (10)."),
        QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("The tavrin_vpn to start."),
                                        QStringLiteral("path"), QStringLiteral(TAVRIN_BENCH_HOST_PROGRAM));
    const QCommandLineOption shotOption(QStringLiteral("shot"),
                                        QStringLiteral("Saves the idle window of every run to this PNG."),
                                        QStringLiteral("file"));
    parser.addOptions({runsOption, coldOption, idleOption, hostOption, shotOption});
    parser.process(app);
    try {
        const auto number = [&](const QCommandLineOption& option, int least) {
            bool ok = false;
            const int value = parser.value(option).toInt(&ok);
            if (!ok || value < least)
                fail(QStringLiteral("--%1 takes a whole number from %2")
                         .arg(option.names().constFirst())
                         .arg(least));
            return value;
        };
        Options options;
        options.runs = number(runsOption, 1);
        options.cold = number(coldOption, 0);
        options.idleSeconds = number(idleOption, 0);
        options.program = parser.value(hostOption);
        options.shot = parser.value(shotOption);
        return runBenchmark(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
}
