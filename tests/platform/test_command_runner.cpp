/*
 * Starts real programs of a POSIX system and checks what their caller gets back. A program that
 * ran gives a result, even when it exits with an error code or crashes; one that cannot start or
 * exceeds its time limit gives a CommandError of the matching kind. Each test has its own runner
 * and waits for the task through resultOf(), so the tests share no state and need no order.
 */
#include "platform/command_runner.h"
#include "support/await_task.h"

#include <QElapsedTimer>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

class CommandRunnerTest : public QObject {
    Q_OBJECT
private slots:
    void argumentsReachTheProgramVerbatim() {
        ProcessCommandRunner runner;
        // No shell sees the arguments: blanks, quotes and substitutions arrive as written.
        auto result = resultOf(runner.run(QStringLiteral("printf"),
                                          {QStringLiteral("%s|%s|%s"), QStringLiteral("a b"),
                                           QStringLiteral("$(touch /tmp/x)"), QStringLiteral("'q'\"")}));
        QCOMPARE(result.exitCode, 0);
        // A shell would have replaced the $(...) part with the output of touch, which is empty.
        QCOMPARE(result.standardOutput, QByteArray("a b|$(touch /tmp/x)|'q'\""));
    }

    void keepsExitCodeAndBothStreamsApart() {
        ProcessCommandRunner runner;
        auto result = resultOf(runner.run(
            QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}));
        // A nonzero exit code is an ordinary result here, not an exception.
        QCOMPARE(result.exitCode, 3);
        QVERIFY(!result.crashed);
        QCOMPARE(result.outputText(), QStringLiteral("out\n"));
        QCOMPARE(result.errorText(), QStringLiteral("err\n"));
    }

    void standardInputIsClosed() {
        ProcessCommandRunner runner;
        // A program that reads its input ends at once instead of waiting for an answer.
        auto result = resultOf(runner.run(QStringLiteral("cat"), {}), 5s);
        // cat without arguments copies its input until the end, so an input left open would keep
        // it waiting until the 5 s given to resultOf() ran out.
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.standardOutput.isEmpty());
    }

    void crashIsReportedAsSuch() {
        ProcessCommandRunner runner;
        // $$ is the shell's own process id, so the started program itself dies by the signal, not
        // a child whose end the shell would report as an exit code.
        auto result = resultOf(
            runner.run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")}));
        QVERIFY(result.crashed);
        QCOMPARE(result.exitCode, -1);
    }

    void overstayingProgramIsKilled() {
        ProcessCommandRunner runner;
        QElapsedTimer elapsed;
        elapsed.start();
        try {
            // The limit of 200 ms belongs to run() and is far below the 30 s that sleep asks for.
            resultOf(runner.run(QStringLiteral("sleep"), {QStringLiteral("30")}, 200ms));
            QFAIL("a command past its limit must fail");
        } catch (const CommandError& e) {
            QCOMPARE(e.kind(), CommandError::Kind::TimedOut);
        }
        // A hang guard: without the limit the wait lasts the program's 30 s.
        QVERIFY2(elapsed.elapsed() < 15000, "the limit ends the wait");
    }

    void missingProgramFailsToStart() {
        ProcessCommandRunner runner;
        try {
            resultOf(runner.run(QStringLiteral("/nonexistent/tavrin-no-such-program"), {}));
            QFAIL("a missing program must fail");
        } catch (const CommandError& e) {
            QCOMPARE(e.kind(), CommandError::Kind::FailedToStart);
            // The error names the program, so a log line shows which one could not be started.
            QVERIFY(e.message().contains(QStringLiteral("tavrin-no-such-program")));
        }
    }
};

QTEST_GUILESS_MAIN(CommandRunnerTest)
#include "test_command_runner.moc"
