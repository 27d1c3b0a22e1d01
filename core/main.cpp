// The stand-in tunnel core: `run -c FILE` reads the configuration document, refuses it with one line when
// it is not sound, and otherwise serves its inbounds until SIGTERM or SIGINT.

#include "core_config_check/config_schema.h"
#include "src/inbounds.h"
#include "src/log.h"
#include "src/tunnel_core.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

using namespace tavrin;

namespace {

const char* kHelp = R"(Usage: sing-box run -c FILE
       sing-box help | version

Reads the configuration document FILE (UTF-8 JSON) and runs until SIGTERM or SIGINT (exit code 0).
A document with an unknown key, a missing required key, a wrong type, an unknown inbound or outbound
type or a tag that names nothing is refused with one line on standard error and exit code 1.

Inbounds: mixed (HTTP proxy, plain and CONNECT, and SOCKS5 on one TCP port; with "users" it demands
Proxy-Authorization: Basic or RFC 1929 credentials) and tun. A tun inbound writes the adapter marker
tun-adapter.json (friendly name "sing-tun Tunnel") into the working directory, removed on SIGTERM and left
behind when the process is killed. Only inside the test internet (TAVRIN_TEST_INTERNET=1 on a network that
routes the documentation ranges) does it capture the namespace's TCP connections with an nftables
redirect; anywhere else it carries nothing and never touches the firewall.

Outbounds: direct, block, and vless or trojan over ws or httpupgrade with TLS. Hysteria2, TUIC, AnyTLS,
REALITY and VLESS over gRPC or bare TCP are accepted in the document but fail each connection with a line
naming the kind. Remote rule sets are downloaded through their download_detour into rule-sets/ in the
working directory and kept, not read.

Names an outbound dials (a node given by host name, a destination sent direct) are resolved through
route.default_domain_resolver, else the DNS default server. When that server's queries go through the
outbound that waits on them, each such connection fails with "DNS query loopback in transport[TAG]",
and a remote rule set whose download needs it ends the start.

Test knobs (environment variables; nothing else sets them):
  TAVRIN_CORE_DELAY_START=SECONDS          wait this long before reading the document and opening inbounds
  TAVRIN_CORE_EXIT_AFTER=SECONDS           exit by itself this long after the start...
  TAVRIN_CORE_EXIT_CODE=N                  ...with this exit code (default 1)
  TAVRIN_CORE_REFUSE_STALE_ADAPTER=1       refuse to start (exit code 1) while an adapter marker from an
                                           earlier run is in the working directory
  TAVRIN_CORE_IGNORE_SIGTERM=1             ignore SIGTERM (only SIGKILL or SIGINT ends it)
)";

// Carries a signal from the handler into the event loop: onSignal writes to [1] and the notifier
// in run() watches [0]. Both stay -1 until run() opens the pipe.
int gSignalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed in a handler, which write() is and Qt's are not. The
// logging and the exit therefore happen later, in the notifier's slot.
void onSignal(int) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
}

// Gives 0 for a variable that is unset, not a number, zero or negative, and callers take 0 as
// "knob not set". Fractions work: "0.5" is half a second.
double seconds(const char* name) {
    bool ok = false;
    double value = qEnvironmentVariable(name).toDouble(&ok);
    return ok && value > 0 ? value : 0;
}

// Lets the connections that were just ended finish their work before the objects they use go away.
void drain() {
    // Without live streams this ends after about 100 ms, time enough for work already queued; with
    // a stream that never ends it gives up after about 2 seconds.
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() does not deliver deferred deletes, so objects given to deleteLater()
        // would stay alive here without this call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while ((core::Stream::liveCount() > 0 || timer.elapsed() < 100) && timer.elapsed() < 2000);
}

// Returns the process exit code: 0 for help, version or a stop by signal, 1 for a refused document
// or a failed start, 2 for wrong usage, or the code that TAVRIN_CORE_EXIT_CODE sets.
int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // A help flag wins wherever it stands, so "run -c FILE --help" prints the help and starts
    // nothing.
    if (args.isEmpty() || args[0] == QLatin1String("help") || args.contains(QLatin1String("--help")) ||
        args.contains(QLatin1String("-h"))) {
        // Help that was asked for goes to standard output with code 0; a call without arguments is
        // a usage error, so the same text goes to standard error with code 2.
        std::fputs(kHelp, args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? 2 : 0;
    }
    if (args[0] == QLatin1String("version")) {
        std::puts("sing-box version 1.12.0-tavrin (stand-in tunnel core)");
        return 0;
    }
    QString configPath;
    // Exactly three arguments are accepted. A missing file name, an extra argument or an empty
    // path leaves configPath empty and ends in the usage line below.
    if (args.size() == 3 && args[0] == QLatin1String("run") &&
        (args[1] == QLatin1String("-c") || args[1] == QLatin1String("--config")))
        configPath = args[2];
    if (configPath.isEmpty()) {
        std::fputs("usage: sing-box run -c FILE (see sing-box help)\n", stderr);
        return 2;
    }

    // Sleeps before the file is opened, so the document is read as it stands after the wait. The
    // signal handlers are not installed yet, so a SIGTERM during the wait ends the process at
    // once.
    if (const double delay = seconds("TAVRIN_CORE_DELAY_START"); delay > 0)
        QThread::msleep(static_cast<unsigned long>(delay * 1000));

    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly)) {
        core::Log::fatal(QStringLiteral("config: cannot read %1: %2").arg(configPath, file.errorString()));
        return 1;
    }
    // The parser gets a view into this buffer, not a copy, so text has to stay alive and unchanged
    // during the call.
    QByteArray text = file.readAll();
    coreconfig::Json document;
    try {
        document = coreconfig::parseConfig(std::string_view(text.constData(), std::size_t(text.size())));
    } catch (const coreconfig::ConfigError& e) {
        core::Log::fatal(QString::fromStdString(e.what()));
        return 1;
    }
    // Comes after parsing, so a refusal is logged before the document's own log settings apply.
    // With a "log" section, a missing level means "info" and a missing timestamp means no stamps;
    // without the section, configure() is not called.
    if (const coreconfig::Json* log = coreconfig::member(document, "log")) {
        const coreconfig::Json* level = coreconfig::member(*log, "level");
        const coreconfig::Json* stamp = coreconfig::member(*log, "timestamp");
        core::Log::configure(level ? QString::fromStdString(level->get<std::string>())
                                   : QStringLiteral("info"),
                             stamp && stamp->get<bool>());
    }

    // Has to precede the handlers: a signal arriving with the pipe unopened would make onSignal
    // write to descriptor -1 and be lost.
    if (::pipe(gSignalPipe) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // A core that hangs on its way out, for the callers' kill after their terminate limit.
    if (qEnvironmentVariable("TAVRIN_CORE_IGNORE_SIGTERM") == QLatin1String("1"))
        std::signal(SIGTERM, SIG_IGN);
    else
        sigaction(SIGTERM, &action, nullptr);
    // Installed whatever the SIGTERM knob says, so a core that ignores SIGTERM can still be ended
    // in an orderly way.
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of killing the
    // whole process.
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    {
        core::TunnelCore tunnel(document, QDir::current());
        if (!tunnel.start()) {
            // A failed start is wound down like a normal end, so that whatever it had begun is
            // finished before the tunnel is destroyed.
            tunnel.stop();
            drain();
            return 1;
        }
        // A signal that came during start() is not lost: its byte waits in the pipe and the
        // notifier fires once the event loop runs.
        QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
            char byte;
            // The byte has to be taken out, as the notifier would keep firing while the pipe is
            // readable.
            [[maybe_unused]] auto n = ::read(gSignalPipe[0], &byte, 1);
            core::logInfo(QStringLiteral("sing-box"), QStringLiteral("stopping on a signal"));
            app.exit(0);
        });
        // Counted from here, after a successful start, so TAVRIN_CORE_DELAY_START does not use it
        // up. A value of 1.5 becomes 1500 ms.
        if (const double after = seconds("TAVRIN_CORE_EXIT_AFTER"); after > 0) {
            bool ok = false;
            int code = qEnvironmentVariable("TAVRIN_CORE_EXIT_CODE").toInt(&ok);
            // An unset or unreadable code becomes 1, while an explicit "0" is kept as 0.
            QTimer::singleShot(int(after * 1000), &app, [&app, code = ok ? code : 1] {
                core::Log::write(
                    core::LogLevel::Warn, QStringLiteral("sing-box"),
                    QStringLiteral("exiting with code %1 as TAVRIN_CORE_EXIT_AFTER asks").arg(code));
                app.exit(code);
            });
        }
        exitCode = app.exec();
        // Stopping comes first so that the streams begin to end, then drain() lets them finish
        // while the tunnel still exists.
        tunnel.stop();
        drain();
    }
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    // A failure nothing else caught still ends the core with one line, as a refused document does.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FATAL %s\n", e.what());
    } catch (...) {
        std::fputs("FATAL an unexpected failure\n", stderr);
    }
    return 1;
}
