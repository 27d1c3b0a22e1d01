// The start cascade's order, retries, skip rules and cancellation at every stage, with fake steps in
// virtual time; and the serial chain on which starts, stops and resets run.

#include "runtime/mode_cascade.h"
#include "runtime/runtime_sequencer.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// What the fake machine answers. Each step takes 100 ms of virtual time; the installer takes
// installTime (a user deciding on the elevation prompt).
struct Script {
    // Result of the install step. When false, the service step never runs, and the cascade goes
    // straight to preparing its own core.
    bool installed = false;
    QList<bool> service{}; // START accepted and the exit allowed, per service attempt
    // Applied after each service attempt, whatever that attempt returns, and cleared when the next
    // attempt of either kind begins.
    bool serviceUnreachable = false;
    // Stays as set for the whole run: markServiceRetryUsed only writes to the trace. A cascade
    // that looped on this answer would show up as a third service entry.
    bool retryAllowed = false;
    bool core = true;
    bool admin = false;
    // One list shared by TUN and system-proxy attempts. With {false, false, true} on an elevated
    // machine, both TUN attempts fail and the system proxy gets the true; without elevation the
    // first entry goes to the system proxy. Attempts past the end fail.
    QList<bool> attempts{};      // per own-core attempt, in order
    bool tunUnreachable = false; // the first TUN attempt ends with an unreachable exit
    // Calls are counted from 1 for each step name, so "service#2" means the retry. An empty string
    // matches no call.
    QString stopDuring{};        // "<step>#<call>": a stop request arrives while that call waits
    QString failDuring{};        // "<step>#<call>": that call throws once its wait is over
};

// Stands in for the machine that the cascade acts on. Steps and log lines go into one trace, so a
// single string comparison checks both what ran and the order. The step functions capture this
// object's address, so it must stay in place and outlive the cascade and any installer wait left
// behind.
struct FakeMachine {
    VirtualTime* time;
    Script script{};
    // A stop has two forms: this event, which wakes a waiting cascade, and the flag below, which
    // the cascade polls between stages. A test that simulates a stop sets both.
    OneShotEvent cancel{};
    bool cancelled = false;
    bool unreachable = false;
    QStringList trace{};
    QMap<QString, int> calls{};
    Millis installTime{100};

    // Records the step; a stop arriving during this call is seen after the wait.
    QCoro::Task<void> step(QString name, Millis took = 100ms) {
        // Counted and traced before the wait, so a step that is later abandoned or throws still
        // appears in the trace.
        const int call = ++calls[name];
        trace << name;
        co_await time->sleep(took);
        // The flag goes first, so that code woken by the event already finds the stop recorded.
        if (script.stopDuring == QStringLiteral("%1#%2").arg(name).arg(call)) {
            cancelled = true;
            cancel.set();
        }
        // Checked after the stop, and independently of it, so one script can stop the run in one
        // step and fail in another, such as "core#1" and then "cleanup#1".
        if (script.failDuring == QStringLiteral("%1#%2").arg(name).arg(call))
            throw std::runtime_error("step failed");
    }

    ModeCascadeSteps steps() {
        ModeCascadeSteps s;
        s.cancelled = [this] { return cancelled; };
        s.cleanup = [this]() -> QCoro::Task<void> { co_await step(QStringLiteral("cleanup")); };
        s.ensureServiceInstalled = [this]() -> QCoro::Task<bool> {
            co_await step(QStringLiteral("install"), installTime);
            co_return script.installed;
        };
        s.isAdministrator = [this]() -> QCoro::Task<bool> {
            co_await step(QStringLiteral("admin"));
            co_return script.admin;
        };
        s.exitUnreachable = [this] { return unreachable; };
        // The prefix keeps log lines apart from step names in the shared trace.
        s.log = [this](const QString& text) { trace << QStringLiteral("log:") + text; };
        s.markServiceRetryUsed = [this] { trace << QStringLiteral("retry_used"); };
        s.prepareCore = [this]() -> QCoro::Task<std::optional<QString>> {
            co_await step(QStringLiteral("core"));
            co_return script.core ? std::optional<QString>(QStringLiteral("/runtime/sing-box"))
                                  : std::nullopt;
        };
        s.removeStaleTunAdapters = [this]() -> QCoro::Task<void> { co_await step(QStringLiteral("stale")); };
        s.serviceRetryAllowed = [this] { return script.retryAllowed; };
        // Serves both own-core modes; the mode string doubles as the step name. A core path other
        // than the one from prepareCore leaves an extra trace entry, which fails the comparison.
        s.startAttempt = [this](QString mode, QString core) -> QCoro::Task<bool> {
            if (core != QStringLiteral("/runtime/sing-box"))
                trace << QStringLiteral("wrong core");
            // Cleared before the wait, so an unreachable exit from an earlier attempt is not taken
            // for the outcome of this one.
            unreachable = false;
            // Read before step() raises the count, which makes it a zero-based index: after two
            // TUN attempts the system proxy gets index 2.
            const int index =
                calls.value(QStringLiteral("tun")) + calls.value(QStringLiteral("system_proxy"));
            co_await step(mode);
            // Here step() has already counted this call, so 1 means the first TUN attempt.
            if (mode == kModeTun && calls.value(QStringLiteral("tun")) == 1)
                unreachable = script.tunUnreachable;
            co_return script.attempts.value(index, false);
        };
        s.startViaService = [this]() -> QCoro::Task<bool> {
            unreachable = false;
            // Taken before step() for the same reason: the first attempt reads entry 0, the retry
            // entry 1.
            const int index = calls.value(QStringLiteral("service"));
            co_await step(QStringLiteral("service"));
            unreachable = script.serviceUnreachable;
            co_return script.service.value(index, false);
        };
        return s;
    }
};

// A backend's chain with bodies that take virtual time and record when they run.
struct Chain {
    VirtualTime time;
    RuntimeSequencer sequencer;
    QStringList trace{};
    bool exitUnreachable = false;
    // Number of bodies begun and not yet ended. Each way out of a body has to lower it, or the
    // next one would be reported as overlapping.
    int running = 0;
    // Once true it stays true, so a test can check it a single time at the end.
    bool overlapped = false;

    // The name is taken by value because the coroutine is suspended during the sleep and uses it
    // again afterwards.
    QCoro::Task<bool> body(QString name, Millis took, bool result) {
        overlapped = overlapped || running > 0;
        ++running;
        trace << name + QStringLiteral(" begin");
        co_await time.sleep(took);
        trace << name + QStringLiteral(" end");
        --running;
        co_return result;
    }

    // A start whose cascade waits in 100 ms steps, re-checking the cancellation after each.
    QCoro::Task<bool> start(QString name, int steps, bool result) {
        RuntimeSequencer::StartSteps s;
        s.log = [this](const QString& text) { trace << text; };
        s.exitUnreachable = [this] { return exitUnreachable; };
        // The captures live in this function object, not in the coroutine's frame, so the object
        // has to stay alive until the cascade has finished.
        s.cascade = [this, name, steps, result](OneShotEvent cancel) -> QCoro::Task<bool> {
            overlapped = overlapped || running > 0;
            ++running;
            trace << name + QStringLiteral(" begin");
            for (int i = 0; i < steps; ++i) {
                co_await time.sleep(100ms);
                // Looked at only after each full sleep: a stop at 250 ms is noticed at 300 ms.
                if (sequencer.cancelled()) {
                    // Also records whether the event handed to the cascade was set, so the test
                    // covers both forms of cancellation.
                    trace << name + QStringLiteral(" cancelled cancel_set=%1")
                                        .arg(cancel.isSet() ? "true" : "false");
                    --running;
                    co_return false;
                }
            }
            trace << name + QStringLiteral(" end");
            --running;
            co_return result;
        };
        return sequencer.start(std::move(s));
    }
    QCoro::Task<bool> stop(QString name, Millis took = 100ms) {
        // Not a coroutine itself: it passes its captures to body(), which keeps its own copies, so
        // this function object need not outlive the call.
        return sequencer.stop([this, name, took] { return body(name, took, true); });
    }
    void run(Millis span) { time.advance(span); }
};

} // namespace

// Lets QTest store a Script in a data column and fetch it again. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Script)

class ModeCascadeTest : public QObject {
    Q_OBJECT
private slots:
    void cascade_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("trace");

        // The path of a failed service attempt with no retry. It ends in a separator because each
        // use appends the rest of the trace.
        const QString serviceFails = "install, service, log:service_path_failed=true, ";
        QTest::newRow("no service, not elevated: system proxy")
            << Script{.attempts = {true}} << true
            << "install, core, admin, log:tun_skipped_no_admin=true, system_proxy";
        // A tunnel carried by the service needs neither the own core nor elevation, so neither is
        // asked for, and a success runs no clean-up.
        QTest::newRow("service carries the tunnel")
            << Script{.installed = true, .service = {true}} << true << "install, service";
        QTest::newRow("service fails, elevated, TUN twice fails, system proxy works")
            << Script{.installed = true, .admin = true, .attempts = {false, false, true}} << true
            << serviceFails + "core, admin, tun, stale, tun, log:tun_attempt_failed=true, system_proxy";
        QTest::newRow("no service, elevated: TUN retry after adapter removal works")
            << Script{.admin = true, .attempts = {false, true}} << true
            << "install, core, admin, tun, stale, tun";
        // A retry is allowed here, yet none happens: an unreachable exit takes precedence over the
        // retry as well as over the own modes.
        QTest::newRow("service exit unreachable: own modes skipped")
            << Script{.installed = true, .serviceUnreachable = true, .retryAllowed = true} << false
            << serviceFails + "log:mode_cascade_skipped reason=exit_unreachable, cleanup";
        // The retry is marked as used before the adapter removal and the second attempt, so it
        // counts as spent however those end.
        QTest::newRow("service retry after adapter removal")
            << Script{.installed = true, .service = {false, true}, .retryAllowed = true} << true
            << "install, service, log:service_tun_retry_after_stale_tun_cleanup=true, retry_used, stale, "
               "service";
        QTest::newRow("service retry fails too, then own modes")
            << Script{.installed = true, .retryAllowed = true, .attempts = {true}} << true
            << "install, service, log:service_tun_retry_after_stale_tun_cleanup=true, retry_used, stale, "
               "service, "
               "log:service_path_failed=true, core, admin, log:tun_skipped_no_admin=true, system_proxy";
        // Elevation would be granted, but without a core it is never tested.
        QTest::newRow("missing core ends the start, cleaned up")
            << Script{.core = false, .admin = true} << false
            << "install, core, log:core_missing=true, cleanup";
        // The unreachable exit also rules out the adapter removal and the second TUN attempt.
        QTest::newRow("own TUN exit unreachable: skipped, no system proxy")
            << Script{.admin = true, .tunUnreachable = true} << false
            << "install, core, admin, tun, log:mode_cascade_skipped reason=exit_unreachable, cleanup";
        // The longest path: nine timed steps, 900 ms of virtual time.
        QTest::newRow("everything fails")
            << Script{.installed = true, .admin = true} << false
            << serviceFails + "core, admin, tun, stale, tun, log:tun_attempt_failed=true, system_proxy, "
                              "log:external_ip_check=false, cleanup";

        // A stop during each kind of stage: the stage's own success does not count any more.
        auto cancelled = [](const QString& upTo, const char* stage) {
            return upTo + ", log:start_cancelled stage=" + stage + ", cleanup";
        };
        QTest::newRow("stop during install")
            << Script{.installed = true, .service = {true}, .stopDuring = "install#1"} << false
            << cancelled("install", "service_install");
        QTest::newRow("stop during service attempt")
            << Script{.installed = true, .service = {true}, .stopDuring = "service#1"} << false
            << cancelled("install, service", "service");
        QTest::newRow("stop during service adapter removal")
            << Script{.installed = true,
                      .service = {false, true},
                      .retryAllowed = true,
                      .stopDuring = "stale#1"}
            << false
            << cancelled(
                   "install, service, log:service_tun_retry_after_stale_tun_cleanup=true, retry_used, stale",
                   "service_stale_tun_cleanup");
        QTest::newRow("stop during service retry")
            << Script{.installed = true,
                      .service = {false, true},
                      .retryAllowed = true,
                      .stopDuring = "service#2"}
            << false
            << cancelled("install, service, log:service_tun_retry_after_stale_tun_cleanup=true, retry_used, "
                         "stale, service",
                         "service_retry");
        QTest::newRow("stop during core preparation")
            << Script{.stopDuring = "core#1"} << false << cancelled("install, core", "prepare_core");
        // The machine is not elevated, but tun_skipped_no_admin is missing from the trace: the
        // stop is checked before the answer is used.
        QTest::newRow("stop during elevation test")
            << Script{.stopDuring = "admin#1"} << false << cancelled("install, core, admin", "admin_check");
        QTest::newRow("stop during TUN attempt")
            << Script{.admin = true, .attempts = {true}, .stopDuring = "tun#1"} << false
            << cancelled("install, core, admin, tun", "tun");
        QTest::newRow("stop during adapter removal")
            << Script{.admin = true, .stopDuring = "stale#1"} << false
            << cancelled("install, core, admin, tun, stale", "stale_tun_cleanup");
        QTest::newRow("stop during TUN retry")
            << Script{.admin = true, .attempts = {false, true}, .stopDuring = "tun#2"} << false
            << cancelled("install, core, admin, tun, stale, tun", "tun_retry");
        QTest::newRow("stop during system-proxy attempt")
            << Script{.attempts = {true}, .stopDuring = "system_proxy#1"} << false
            << cancelled("install, core, admin, log:tun_skipped_no_admin=true, system_proxy", "system_proxy");
    }
    void cascade() {
        QFETCH(Script, script);
        QFETCH(bool, result);
        QFETCH(QString, trace);
        VirtualTime time;
        FakeMachine machine{&time, script};
        auto run = capture(runModeCascade(machine.cancel, machine.steps()));
        // Moves in 10 ms steps until the cascade ends. The 10 s limit turns a hang into a failed
        // check.
        time.advanceUntil([&] { return run->done; }, 10s, 10ms);
        QVERIFY(run->done);
        QVERIFY(!run->error);
        // Compared before the result, so a failure shows the path taken rather than just a wrong
        // bool.
        QCOMPARE(machine.trace.join(QStringLiteral(", ")), trace);
        QCOMPARE(*run->value, result);
        // Ends whatever may still wait on the event while the machine and its clock exist. In the
        // stop rows the event is already set, so set() is called a second time here.
        machine.cancel.set();
    }

    // A step that throws anywhere leaves the cascade as a false one would: cleaned up (a proxy the
    // service attempt switched off comes back), then the failure goes on to the caller.
    void aFailingStepCleansUpFirst_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("trace");
        QTest::newRow("installer") << Script{.failDuring = "install#1"} << "install, cleanup";
        QTest::newRow("service attempt")
            << Script{.installed = true, .failDuring = "service#1"} << "install, service, cleanup";
        QTest::newRow("elevation test, after the service path")
            << Script{.installed = true, .failDuring = "admin#1"}
            << "install, service, log:service_path_failed=true, core, admin, cleanup";
        QTest::newRow("adapter removal")
            << Script{.admin = true, .failDuring = "stale#1"} << "install, core, admin, tun, stale, cleanup";
        QTest::newRow("system-proxy attempt") << Script{.failDuring = "system_proxy#1"}
                                              << "install, core, admin, log:tun_skipped_no_admin=true, "
                                                 "system_proxy, cleanup";
        // The first clean-up throws and the second is call 2, which matches no script entry. A
        // real clean-up must therefore tolerate being run again after a partial one.
        QTest::newRow("the clean-up of a cancel step")
            << Script{.stopDuring = "core#1", .failDuring = "cleanup#1"}
            << "install, core, log:start_cancelled stage=prepare_core, cleanup, cleanup";
    }
    void aFailingStepCleansUpFirst() {
        QFETCH(Script, script);
        QFETCH(QString, trace);
        VirtualTime time;
        FakeMachine machine{&time, script};
        auto run = capture(runModeCascade(machine.cancel, machine.steps()));
        time.advanceUntil([&] { return run->done; }, 10s, 10ms);
        QVERIFY(run->done);
        QVERIFY(run->error);
        QCOMPARE(machine.trace.join(QStringLiteral(", ")), trace);
        machine.cancel.set();
    }

    // The installer waits for the user's elevation prompt; a stop ends the start at once, and the
    // installer goes on by itself.
    void stopCutsShortTheInstallerWait() {
        VirtualTime time;
        FakeMachine machine{&time, Script{.installed = true, .service = {true}}};
        machine.installTime = 60s;
        auto run = capture(runModeCascade(machine.cancel, machine.steps()));
        time.advance(1s);
        QVERIFY(!run->done);
        machine.cancelled = true;
        machine.cancel.set();
        // Exactly one step long: the run is done in time only if leaving the installer wait itself
        // takes no virtual time.
        time.advance(100ms); // the clean-up
        QVERIFY(run->done);
        QCOMPARE(*run->value, false);
        QCOMPARE(machine.trace.join(QStringLiteral(", ")),
                 "install, log:start_cancelled stage=service_install, cleanup");
        // Takes the clock to 61.1 s, past the installer's end at 60 s. It reports success then, so
        // a cascade still listening would add a service entry to the three already there.
        time.advance(60s); // the installer ends later; nothing more happens
        QCOMPARE(machine.trace.size(), 3);
    }

    void chainRunsOneAtATimeInOrder() {
        Chain c;
        auto a = capture(c.start("start1", 3, true));
        auto b = capture(c.sequencer.serialized([&c] { return c.body("reset", 200ms, true); }));
        auto d = capture(c.start("start2", 2, true));
        // All three were requested at time zero and need 300 + 200 + 200 = 700 ms one after
        // another.
        c.run(2s);
        QVERIFY(a->done && b->done && d->done);
        QVERIFY(!c.overlapped);
        QCOMPARE(c.trace.join(", "),
                 "start1 begin, start1 end, reset begin, reset end, start2 begin, start2 end");
        QVERIFY(*a->value && *d->value);
        QVERIFY(!c.sequencer.lastStartFailure());
    }

    void failingActionDoesNotBlockTheNext() {
        Chain c;
        auto failing = capture(c.sequencer.serialized([&c]() -> QCoro::Task<bool> {
            co_await c.time.sleep(100ms);
            throw std::runtime_error("boom");
        }));
        auto next = capture(c.start("start", 1, true));
        c.run(1s);
        QVERIFY(failing->done && failing->error);
        QVERIFY(next->done && *next->value);
    }

    void cascadeErrorReachesTheCallerAndClearsTheStart() {
        Chain c;
        RuntimeSequencer::StartSteps s;
        s.cascade = [&c](OneShotEvent) -> QCoro::Task<bool> {
            co_await c.time.sleep(100ms);
            throw std::runtime_error("net.exe cannot run");
        };
        auto start = capture(c.sequencer.start(std::move(s)));
        // Halfway through the cascade's 100 ms wait, so the start counts as running; the next 100
        // ms carry it past the throw.
        c.run(50ms);
        QVERIFY(c.sequencer.starting());
        c.run(100ms);
        QVERIFY(start->done && start->error);
        QVERIFY(!c.sequencer.starting());
        // A further action shows that the chain was released after the error.
        auto next = capture(c.stop("stop"));
        c.run(1s);
        QVERIFY(next->done && *next->value);
    }

    // The stop is counted at once: the running start sees it at its next check, before the stop's
    // body, which waits on the chain, has begun.
    void stopCancelsTheRunningStart() {
        Chain c;
        auto start = capture(c.start("start", 10, true));
        // Two of the ten waits are over and the third is under way. The cascade notices the stop
        // at 300 ms, and the stop's body runs from then until 400 ms.
        c.run(250ms);
        auto stop = capture(c.stop("stop"));
        c.run(1s);
        QCOMPARE(*start->value, false);
        QCOMPARE(
            c.trace.join(", "),
            "start begin, start cancelled cancel_set=true, start_failure=cancelled, stop begin, stop end");
        QVERIFY(!c.sequencer.lastStartFailure()); // a cancelled start leaves no failure kind
        QVERIFY(*stop->value);
    }

    void stopCancelsAQueuedStart() {
        Chain c;
        auto first = capture(c.stop("stop1", 500ms));
        auto start = capture(c.start("start", 1, true));
        auto second = capture(c.stop("stop2"));
        c.run(2s);
        // The start's turn comes at 500 ms, but stop2 was requested after it, so its cascade never
        // begins and the trace has no "start begin".
        QCOMPARE(*start->value, false);
        QCOMPARE(c.trace.join(", "),
                 "stop1 begin, stop1 end, start_cancelled stage=queued, stop2 begin, stop2 end");
        QVERIFY(*first->value && *second->value);
    }

    // A stop before the start was asked for does not cancel it.
    void earlierStopDoesNotCancelALaterStart() {
        Chain c;
        // Still running when the start is requested. What counts is the order of the requests, not
        // whether a stop is still pending on the chain.
        auto stop = capture(c.stop("stop", 300ms));
        auto start = capture(c.start("start", 1, true));
        c.run(1s);
        QVERIFY(*start->value);
    }

    void failureKinds() {
        Chain c;
        c.exitUnreachable = true;
        // The same false result gives two failure kinds, depending on what exitUnreachable
        // answers.
        auto timeout = capture(c.start("a", 1, false));
        c.run(1s);
        QCOMPARE(c.sequencer.lastStartFailure(), VpnStartFailure::exitTimeout);
        c.exitUnreachable = false;
        auto failed = capture(c.start("b", 1, false));
        c.run(1s);
        QCOMPARE(c.sequencer.lastStartFailure(), VpnStartFailure::startFailed);
        // Cleared when the next start begins its cascade and absent after a success.
        auto ok = capture(c.start("c", 3, true));
        // Midway through the 300 ms cascade: the startFailed of the previous start must be gone
        // already, not only once this one succeeds.
        c.run(150ms);
        QVERIFY(!c.sequencer.lastStartFailure());
        c.run(1s);
        QVERIFY(*ok->value);
        QVERIFY(!c.sequencer.lastStartFailure());
        QVERIFY(c.trace.contains("start_failure=exitTimeout"));
        QVERIFY(c.trace.contains("start_failure=startFailed"));
    }

    void startRefusedWhileExiting() {
        Chain c;
        c.sequencer.setExiting();
        auto start = capture(c.start("start", 1, true));
        c.run(1s);
        QCOMPARE(*start->value, false);
        // The whole trace is compared, which also proves that the cascade never began.
        QCOMPARE(c.trace, QStringList{"start_refused app_exiting=true"});
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ModeCascadeTest)
#include "test_mode_cascade.moc"
