/*
 * Repeats pause, probe and test until an address is allowed or there is a reason to stop. Each
 * round first asks whether the result is still wanted, then checks the time limit and the run of
 * empty answers, and only then sleeps and probes. An absent address in the result means no
 * success, and lastProbeEmpty then tells a silent path from a wrong address.
 */
#include "runtime/exit_address_wait.h"

namespace tavrin {

namespace {
QString boolWord(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

QString exitWaitDecisionName(ExitWaitDecision decision) {
    switch (decision) {
    case ExitWaitDecision::probe:
        return QStringLiteral("probe");
    case ExitWaitDecision::budgetExhausted:
        return QStringLiteral("budgetExhausted");
    case ExitWaitDecision::deadPath:
        return QStringLiteral("deadPath");
    }
    return QStringLiteral("probe");
}

QCoro::Task<ExitWaitResult> waitForExpectedIp(Clock& clock, Scheduler& scheduler,
                                              std::optional<Millis> budget, bool useProxy,
                                              ExitWaitSteps steps) {
    ExitWaitResult result;
    const Millis limit = budget.value_or(kDefaultExitReadiness);
    const Millis started = clock.monotonic();
    int attempt = 0;
    int consecutiveEmpty = 0;
    bool wrongAddressSeen = false;
    auto log = [&](const QString& text) {
        if (steps.log)
            steps.log(text);
    };

    ExitWaitDecision decision = ExitWaitDecision::probe;
    while (true) {
        if (!steps.stillWanted())
            co_return result; // the core has gone or the start was cancelled: silently
        // The limit is tested between rounds, not during one, so a pause and probe begun just
        // under it run to their end and the wait can outlast it. A limit of zero ends the wait
        // before the first probe. When both reasons hold, the budget is the one logged.
        if (clock.monotonic() - started >= limit)
            decision = ExitWaitDecision::budgetExhausted;
        else if (wrongAddressSeen && consecutiveEmpty >= kDeadPathEmptyAnswers)
            decision = ExitWaitDecision::deadPath;
        if (decision != ExitWaitDecision::probe)
            break;

        co_await scheduler.sleep(attempt == 0 ? kFirstProbeDelay : kNextProbeDelay);
        const std::optional<QString> address = co_await steps.probe(useProxy);
        result.lastProbeEmpty = !address;
        const bool allowed = steps.isAllowed(address);
        log(QStringLiteral("wait_ip attempt=%1 use_proxy=%2 got=%3 allowed=%4")
                .arg(attempt)
                .arg(boolWord(useProxy), address.value_or(QStringLiteral("null")), boolWord(allowed)));
        if (allowed) {
            result.address = address;
            co_return result;
        }
        if (!address) {
            ++consecutiveEmpty;
        } else {
            // Silence counts only from the latest wrong address: wrong, empty, empty, empty brings
            // the count to 3 and ends the wait before a fifth probe, while wrong, empty, empty,
            // wrong, empty leaves it at 1.
            consecutiveEmpty = 0;
            wrongAddressSeen = true;
        }
        ++attempt;
    }
    log(QStringLiteral("wait_ip_end reason=%1 attempts=%2 elapsed_ms=%3 budget_ms=%4")
            .arg(exitWaitDecisionName(decision))
            .arg(attempt)
            .arg(qint64((clock.monotonic() - started).count()))
            .arg(qint64(limit.count())));
    co_return result;
}

} // namespace tavrin
