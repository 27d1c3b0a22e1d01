/*
 * Runs one readiness check as a chain of coroutines: confirm() turns away overlapping calls,
 * runChecks() asks whether the core runs and then spends the budget on probes, and probeOnce()
 * puts a time limit on one fetch of the exit address. The shared HealthProbeState carries the
 * in-flight flag, the generation and the last reason. State can change at every co_await, so the
 * generation is compared again after each probe before its answer counts. Reasons gather in the
 * local Run and reach the shared state only when the check ends.
 */
#include "engine/health_probe.h"

#include "base/async.h"
#include "config/build_config.h"
#include "engine/engine_console.h"
#include "models/vpn_endpoint.h"
#include "models/vpn_profile.h"
#include "runtime/exit_policy.h"

#include <QUrl>

#include <exception>
#include <string_view>

namespace tavrin {

namespace {

using engineConsole::health;
using engineConsole::telemetry;

constexpr int kBodyLogLimit = 160;

// Passes the size along because a string_view need not end in a null character.
QString buildText(std::string_view value) {
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString orDash(const QString& text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// Collapsing whitespace keeps a multi-line body on one log line. A body of 200 characters is
// logged as its first 160 plus "...".
QString compactBody(const QString& body) {
    QString out = body.simplified();
    if (out.size() > kBodyLogLimit)
        out = out.left(kBodyLogLimit) + QStringLiteral("...");
    return out;
}

// An unset outcome in both members means the call ended without an error word and without a body.
struct Fetched {
    std::optional<QString> answer;
    std::optional<QString> error;
};

// Owns copies of all it uses: a timed-out call runs on after the check has moved on.
QCoro::Task<Fetched> fetchExitAddress(std::function<QCoro::Task<PublicIpCheckResult>()> check,
                                      const Clock& clock, QString allowedText, QString echoUrl) {
    health(QStringLiteral("check mode=proxy_outbound"));
    const Millis begun = clock.monotonic();
    const PublicIpCheckResult result = co_await check();
    telemetry(QStringLiteral("perf native_health_probe_ms=%1 url=%2")
                  .arg((clock.monotonic() - begun).count())
                  .arg(orDash(QUrl(echoUrl).host())));
    // An empty error text counts as no error, so the body is still used.
    if (result.error && !result.error->isEmpty()) {
        if (*result.error == QLatin1String("native_proxy_timeout"))
            telemetry(QStringLiteral("health.probe.timeout"));
        engineConsole::ipify(QStringLiteral("native/proxy request failed error=") + *result.error +
                             QStringLiteral(" allowed=") + allowedText);
        // The error is handed back rather than written to the Run, because a call that outlived
        // its limit may finish after that Run is gone.
        co_return Fetched{std::nullopt, result.error};
    }
    engineConsole::ipify(QStringLiteral("native/proxy response status=") +
                         (result.statusCode ? QString::number(*result.statusCode) : QStringLiteral("-")) +
                         QStringLiteral(" body=") + compactBody(result.body.value_or(QString())) +
                         QStringLiteral(" allowed=") + allowedText);
    if (!result.body)
        co_return Fetched{};
    // Trimmed so that a trailing line break does not spoil the comparison, and a body of blanks
    // counts as empty.
    co_return Fetched{result.body->trimmed(), std::nullopt};
}

} // namespace

// An absent reason gives false.
bool isProbeStateNotOutcome(const std::optional<QString>& reason) {
    return reason && (*reason == QLatin1String("probe_in_flight") || *reason == QLatin1String("stale_probe"));
}

// Either pointer may be null. The first source that has something replaces the others instead of
// joining them: if the endpoint expects X and the profile lists Y and Z, only X is accepted. A
// blank expected address or an empty profile list falls through to the next source.
QStringList allowedExitIpsForHealthCheck(const VpnEndpoint* endpoint, const VpnProfile* profile) {
    if (endpoint && endpoint->expectedExitIp()) {
        const QString expected = endpoint->expectedExitIp()->trimmed();
        if (!expected.isEmpty())
            return {expected};
    }
    if (profile && profile->allowedExitIps() && !profile->allowedExitIps()->isEmpty())
        return *profile->allowedExitIps();
    return ExitPolicy::builtInAddresses();
}

QString formatAddressList(const QStringList& addresses) {
    return QLatin1Char('[') + addresses.join(QStringLiteral(", ")) + QLatin1Char(']');
}

ReadinessCheck::EchoServices ReadinessCheck::EchoServices::fromBuild() {
    return {buildText(config::kPrimaryIpEchoUrl), buildText(config::kSecondaryIpEchoUrl)};
}

// One readiness check in progress. Its reason word stays local until the check returns, so that a
// caller turned away as overlapping cannot change the word the running check ends with.
struct ReadinessCheck::Run {
    Target target;
    // Copy of the shared generation at the start; a later difference marks this run as stale.
    int generation = 0;
    Millis budget{};
    QString allowedText;
    // Later steps overwrite earlier ones, so after several failed probes the last word set stands.
    std::optional<QString> reason;
};

// The state, clock and scheduler are held by reference and must outlive this object; the clock
// must also outlive fetches that run on after their timeout.
ReadinessCheck::ReadinessCheck(HealthProbeState& state, Runtime runtime, const Clock& clock,
                               Scheduler& scheduler, HealthProbePolicy policy, EchoServices echo)
    : _state(state), _runtime(std::move(runtime)), _clock(clock), _scheduler(scheduler), _policy(policy),
      _echo(std::move(echo)) {}

// With the default policy, a second path on the same node gets 3 seconds while connecting; a first
// path, or a check outside that phase, gets 14.
Millis ReadinessCheck::budgetFor(bool connectPhase, bool hasEndpoint, bool firstAttemptOnNode) const {
    return connectPhase && hasEndpoint && !firstAttemptOnNode ? kRepeatedPathBudget : _policy.budget;
}

QCoro::Task<bool> ReadinessCheck::confirm(Target target) {
    const Millis begun = _clock.monotonic();
    Run run;
    run.generation = _state.generation;
    run.budget = target.budget.value_or(_policy.budget);
    run.allowedText = formatAddressList(target.allowed);
    // Moved last, since the budget and the address text above are still read from target.
    run.target = std::move(target);
    _state.lastReason.reset();
    health(QStringLiteral("health-check started endpoint=") + run.target.endpointLabel +
           QStringLiteral(" state=") + run.target.stateName);
    telemetry(QStringLiteral("health.probe.started"));
    // A refused caller leaves the flag and flight number alone, because they belong to the running
    // check.
    if (_state.inFlight) {
        _state.lastReason = QStringLiteral("probe_in_flight");
        telemetry(QStringLiteral("health.probe.stale_ignored reason=in_flight"));
        health(QStringLiteral("health-check skipped reason=probe_in_flight"));
        co_return false;
    }
    // No co_await lies between the test and this line, so another check on the same thread cannot
    // slip in.
    _state.inFlight = true;
    // Identifies the holder of the flag. If check 1 is abandoned, the counter goes to 2 and a new
    // check takes 3; when check 1 then ends while 3 is running, the numbers differ and the flag
    // stays set.
    const int flight = ++_state.flight;

    Outcome outcome = Outcome::failed;
    std::exception_ptr error;
    try {
        outcome = co_await runChecks(run);
    } catch (...) {
        // Held back so that the flag is released before the exception leaves; otherwise later
        // checks would be refused as overlapping.
        error = std::current_exception();
    }
    telemetry(QStringLiteral("perf health_check_ms=%1 endpoint=%2 reason=%3")
                  .arg((_clock.monotonic() - begun).count())
                  .arg(run.target.endpointLabel, run.reason.value_or(QStringLiteral("-"))));
    // An abandoned check leaves the flag and the reason to a check that started since.
    if (_state.flight == flight || !_state.inFlight) {
        _state.inFlight = false;
        _state.lastReason = run.reason;
    }
    if (error)
        std::rethrow_exception(error);
    // Stale and failed both read as false; the reason word tells them apart.
    co_return outcome == Outcome::passed;
}

// Checks the core first, then the primary probe with its retries, then the secondary. It ends
// early on a pass, a wrong address or staleness.
QCoro::Task<ReadinessCheck::Outcome> ReadinessCheck::runChecks(Run& run) {
    const auto current = [&] { return isCurrent(run); };
    const auto stale = [&] {
        run.reason = QStringLiteral("stale_probe");
        telemetry(QStringLiteral("health.probe.stale_ignored reason=generation"));
        return Outcome::stale;
    };
    const auto passed = [&] {
        health(QStringLiteral("health-check passed allowed=") + run.allowedText);
        telemetry(QStringLiteral("health.probe.passed"));
        return Outcome::passed;
    };

    if (!current())
        co_return stale();
    const bool running = co_await _runtime.isRunning();
    engineConsole::state(QStringLiteral("native isRunning result=") + boolText(running));
    if (!running) {
        run.reason = QStringLiteral("native_not_running");
        health(QStringLiteral("health-check failed reason=native_not_running"));
        telemetry(QStringLiteral("health.probe.failed reason=native_not_running"));
        co_return Outcome::failed;
    }

    // Started after isRunning, whose duration therefore does not use up the budget.
    const Millis started = _clock.monotonic();
    // Gates only the start of a probe, not its length. With 14 seconds and 6-second timeouts,
    // probes can start at about 0, 6 and 12, so the check may last about 18 seconds. With a
    // 3-second budget, a first probe that times out leaves no time for another.
    const auto timeLeft = [&] { return _clock.monotonic() - started < run.budget; };
    std::optional<QString> answer;
    bool wrongAddress = false;
    for (int attempt = 0; attempt <= _policy.primaryRetries && timeLeft(); ++attempt) {
        answer = co_await probeOnce(run, false);
        // Must come before the answer is judged, or an address seen through an old tunnel could
        // pass the new one.
        if (!current())
            co_return stale();
        if (isAllowed(run, answer))
            co_return passed();
        if (answer && !answer->isEmpty()) {
            // A wrong exit address is an answer: asking again would not change it.
            wrongAddress = true;
            break;
        }
        if (attempt < _policy.primaryRetries)
            telemetry(QStringLiteral("health.probe.retry"));
    }
    // Runs only when the primary probes brought no address at all.
    if (!wrongAddress && _policy.secondaryProbe && timeLeft()) {
        telemetry(QStringLiteral("health.probe.secondary"));
        answer = co_await probeOnce(run, true);
        if (!current())
            co_return stale();
        if (isAllowed(run, answer))
            co_return passed();
    }

    const QString actual = answer.value_or(QString());
    // Keeps a word set by a probe. The fallback serves a reply with neither error nor address, or
    // a budget that let no probe start.
    if (!run.reason)
        run.reason = actual.isEmpty() ? QStringLiteral("native_proxy_timeout")
                                      : QStringLiteral("unexpected_public_ip");
    health(QStringLiteral("health-check failed reason=") + *run.reason + QStringLiteral(" actual=") +
           orDash(actual) + QStringLiteral(" allowed=") + run.allowedText);
    telemetry(QStringLiteral("health.probe.failed reason=") + *run.reason);
    co_return Outcome::failed;
}

QCoro::Task<std::optional<QString>> ReadinessCheck::probeOnce(Run& run, bool secondary) {
    // Also catches a change that happened during isRunning; the caller's own test then ends the
    // run as stale.
    if (!isCurrent(run))
        co_return std::nullopt;
    const QString failedLine =
        QStringLiteral(" secondary=") + boolText(secondary) + QStringLiteral(" allowed=") + run.allowedText;
    // Stays empty when the time limit passes, which differs from a fetch that ended without an
    // answer.
    std::optional<Fetched> fetched;
    try {
        // Watched: a thread held past the limit (a busy machine, a wake from sleep) must not fail the
        // tunnel for an answer that came meanwhile.
        fetched =
            co_await withWatchedTimeout(_scheduler, _clock,
                                        fetchExitAddress(_runtime.checkPublicIp, _clock, run.allowedText,
                                                         secondary ? _echo.secondary : _echo.primary),
                                        _policy.probeTimeout);
    } catch (...) {
        // Everything thrown by the fetch ends here as a reason word, so a failing probe can still
        // be retried.
        run.reason = QStringLiteral("http_error");
        health(QStringLiteral("health-check failed reason=http_error") + failedLine);
        co_return std::nullopt;
    }
    if (!fetched) {
        run.reason = QStringLiteral("http_timeout");
        telemetry(QStringLiteral("health.probe.timeout"));
        health(QStringLiteral("health-check failed reason=http_timeout") + failedLine);
        co_return std::nullopt;
    }
    // Taken only from a call that answered in time, never from one that outlived its limit.
    if (fetched->error)
        run.reason = fetched->error;
    co_return fetched->answer;
}

// Without an endpointCurrent callback, the generation alone decides.
bool ReadinessCheck::isCurrent(const Run& run) const {
    return _state.generation == run.generation &&
           (!run.target.endpointCurrent || run.target.endpointCurrent());
}

// Compares trimmed text exactly, so an address must be spelled as in the list.
bool ReadinessCheck::isAllowed(Run& run, const std::optional<QString>& answer) const {
    const QString trimmed = answer.value_or(QString()).trimmed();
    const bool allowed = !trimmed.isEmpty() && run.target.allowed.contains(trimmed);
    health(QStringLiteral("returned public IP=") + orDash(trimmed) + QStringLiteral(" allowed VPN IPs=") +
           run.allowedText + QStringLiteral(" health-check ") +
           (allowed ? QStringLiteral("passed") : QStringLiteral("failed")));
    // An empty answer leaves the reason alone, keeping the timeout or error word from probeOnce().
    if (!allowed && !trimmed.isEmpty())
        run.reason = QStringLiteral("unexpected_public_ip");
    return allowed;
}

} // namespace tavrin
