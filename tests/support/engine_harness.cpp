/*
 * Answers the engine's outside calls from values a test has set and records much of what the
 * engine does. Scripted delays run on the shared virtual time, so a delayed answer arrives when
 * the test advances it. engine() builds the engine on first use and wires in the fakes, random
 * draws, TCP answers and line sinks. Destruction drops the engine first and then runs the
 * remaining timers while the fakes still exist.
 */
#include "support/engine_harness.h"

#include "base/one_shot_event.h"
#include "support/profile_builder.h"

#include <QUrl>

#include <stdexcept>

namespace tavrin::testing {

// --- FakeProfileSource ---

VpnConfigRefreshResult FakeProfileSource::fresh(const VpnProfile& profile) {
    VpnConfigRefreshResult r{profile};
    r.fromNetwork = true;
    r.changed = true;
    return r;
}

VpnConfigRefreshResult FakeProfileSource::cached(const VpnProfile& profile) {
    VpnConfigRefreshResult r{profile};
    r.fromCache = true;
    return r;
}

VpnConfigRefreshResult FakeProfileSource::bootstrap(const VpnProfile& profile) {
    VpnConfigRefreshResult r{profile};
    r.fromBootstrap = true;
    return r;
}

// Unlike fresh() this leaves changed unset: the network answered, but the profile handed back is
// the one already in use.
VpnConfigRefreshResult FakeProfileSource::refused(const VpnProfile& current) {
    VpnConfigRefreshResult r{current};
    r.fromNetwork = true;
    r.freshRejected = true;
    return r;
}

// With two scripted refreshes A and B, the third and later calls give B again. Until something has
// been scripted, a call throws.
QCoro::Task<VpnConfigRefreshResult> FakeProfileSource::refreshProfile(bool force) {
    refreshCalls << force;
    if (!refreshes.empty()) {
        _last = refreshes.front();
        refreshes.pop_front();
    }
    if (!_last)
        throw std::runtime_error("No telegram ID");
    // Copied, because another call during the sleep below may replace _last.
    const Refresh script = *_last;
    if (script.delay.count() > 0)
        co_await _scheduler.sleep(script.delay);
    if (!script.result) {
        if (script.error)
            std::rethrow_exception(script.error);
        throw std::runtime_error("scripted refresh failure");
    }
    co_return *script.result;
}

// Promoting P1 and then P2 leaves P2 as current and P1 as previous. With promoteThrows set,
// neither slot changes and nothing is recorded.
QCoro::Task<void> FakeProfileSource::promoteProfileAfterHealthCheck(VpnProfile profile) {
    if (promoteThrows)
        throw std::runtime_error("cache write failed");
    promoted << profile;
    previousValid = currentValid;
    currentValid = profile;
    co_return;
}

QCoro::Task<std::optional<VpnProfile>> FakeProfileSource::getCurrentValidProfile() {
    co_return currentValid;
}

QCoro::Task<std::optional<VpnProfile>> FakeProfileSource::getPreviousValidProfile() {
    co_return previousValid;
}

// --- FakeAccountBackend ---

QCoro::Task<void> FakeAccountBackend::answerAfterDelay() {
    const auto scope = AbortContext::current();
    if (requestDelay.count() > 0 && !(scope && scope->completed())) {
        // The timer and the abort listener both set this event, so the earlier one ends the wait:
        // with a delay of 5 s and an abort after 2 s, the call throws after 2 s.
        const OneShotEvent done;
        const auto timer = _scheduler.singleShot(requestDelay, [done] { done.set(); });
        const int listener = scope ? scope->subscribe([done](const ApiException&) { done.set(); }) : 0;
        co_await done.wait();
        // After an abort the timer is still pending, and after a normal answer the listener is
        // still subscribed, so both are removed.
        _scheduler.cancel(timer);
        if (scope)
            scope->unsubscribe(listener);
    }
    if (scope && scope->completed())
        throw *scope->exception();
}

// The request is recorded before the delay and requestError is read after it, so a test can see a
// sign-in in flight and still decide how it ends. A user the test has set is kept; otherwise the
// first success creates one.
QCoro::Task<User> FakeAccountBackend::signIn(QString request) {
    requests << request;
    co_await answerAfterDelay();
    if (requestError)
        std::rethrow_exception(requestError);
    if (!signedIn)
        signedIn = User(QStringLiteral("100001"));
    const User user = *signedIn;
    co_return user;
}

QCoro::Task<User> FakeAccountBackend::loginAnonymously() {
    return signIn(QStringLiteral("anon"));
}
QCoro::Task<User> FakeAccountBackend::loginWithTelegramId(QString code) {
    return signIn(QStringLiteral("code ") + code);
}
QCoro::Task<User> FakeAccountBackend::loginWithRecoveryCode(QString phrase) {
    return signIn(QStringLiteral("recovery ") + phrase);
}
QCoro::Task<User> FakeAccountBackend::claimLinkedAccount() {
    return signIn(QStringLiteral("claim"));
}
QCoro::Task<DeviceLinkCode> FakeAccountBackend::requestDeviceLinkCode() {
    requests << QStringLiteral("bot_link");
    co_await answerAfterDelay();
    if (requestError)
        std::rethrow_exception(requestError);
    // A copy: QCoro's return_value moves from an lvalue, and the answer is given again.
    const auto answer = linkCode;
    co_return answer;
}
QCoro::Task<std::optional<User>> FakeAccountBackend::restoreSavedSession() {
    requests << QStringLiteral("restore");
    if (requestError)
        std::rethrow_exception(requestError);
    const auto user = signedIn;
    co_return user;
}
// Neither records a request nor looks at requestError, so a cached user can be restored while
// requests fail.
QCoro::Task<std::optional<User>> FakeAccountBackend::restoreCachedSession() {
    const auto user = signedIn;
    co_return user;
}
QCoro::Task<void> FakeAccountBackend::clearInvalidSavedSession() {
    signedIn.reset();
    co_return;
}
void FakeAccountBackend::logout() {
    ++logoutCalls;
    signedIn.reset();
}
QCoro::Task<QString> FakeAccountBackend::issueRecoveryCode() {
    if (requestError)
        std::rethrow_exception(requestError);
    co_return QStringLiteral("alpha bravo charlie delta echo");
}
QCoro::Task<std::optional<bool>> FakeAccountBackend::hasRecoveryCode() {
    co_return true;
}
QCoro::Task<Json> FakeAccountBackend::apiGet(QString path) {
    requests << QStringLiteral("GET ") + path;
    if (requestError)
        std::rethrow_exception(requestError);
    // A copy: QCoro's return_value moves from an lvalue, and the answer is given again.
    const auto answer = getAnswer;
    co_return answer;
}
// The body is kept before requestError is checked, so a failed post can be inspected too. Like
// apiGet(), this ignores requestDelay.
QCoro::Task<Json> FakeAccountBackend::apiPost(QString path, Json body) {
    requests << QStringLiteral("POST ") + path;
    lastPostBody = std::move(body);
    if (requestError)
        std::rethrow_exception(requestError);
    // A copy: QCoro's return_value moves from an lvalue, and the answer is given again.
    const auto answer = postAnswer;
    co_return answer;
}
QCoro::Task<ApiReachability> FakeAccountBackend::checkReachability() {
    ++reachabilityChecks;
    if (reachabilityDelay.count() > 0)
        co_await _scheduler.sleep(reachabilityDelay);
    // Read after the delay, so a test may change the result while a check is under way.
    co_return reachability;
}

// --- EngineHarness ---

EngineHarness::EngineHarness()
    : profiles(std::make_shared<FakeProfileSource>(time)),
      account(std::make_shared<FakeAccountBackend>(time)) {
    auto backend = std::make_unique<FakeRuntimeBackend>(time, time);
    runtime = backend.get();
    runtimeService = std::make_shared<VpnRuntimeService>(std::move(backend));
    // Built in the body because _dir is declared after prefs and does not exist yet when the
    // initializer list reaches prefs.
    prefs = std::make_unique<PreferenceStore>(_dir.filePath(QStringLiteral("preferences.json")));
}

EngineHarness::~EngineHarness() {
    _engine.reset();
    // Work the engine left in flight runs to its end, so nothing it holds outlives the test.
    time.advance(std::chrono::minutes(2));
    VirtualTime::settle();
}

// After destroyEngine() the next call builds a new engine over the same fakes and preferences,
// which lets a test play a restart.
VpnProvider& EngineHarness::engine() {
    if (_engine)
        return *_engine;
    VpnProviderCollaborators c;
    c.runtime = runtimeService;
    c.clock = &time;
    c.scheduler = &time;
    c.random = [this] {
        if (randoms.empty())
            return 0.5;
        const double r = randoms.front();
        randoms.pop_front();
        return r;
    };
    c.preferences = prefs.get();
    c.profiles = profiles;
    c.account = account;
    // The host alone decides the answer. With an entry of 80 and a limit of 100 ms the connect
    // succeeds after 80 ms; with an entry of 150, or none, it gives nothing after 100 ms.
    c.tcpConnect = [this](QString host, int, Millis limit) -> QCoro::Task<std::optional<int>> {
        const auto it = tcpAnswers.constFind(host);
        if (it == tcpAnswers.cend() || Millis(*it) > limit) {
            co_await time.sleep(limit);
            co_return std::nullopt;
        }
        co_await time.sleep(Millis(*it));
        co_return *it;
    };
    c.interfaces = WorkingTransportMemory::listingOfNames([this] { return interfaces; });
    c.logs = linesInto(console, logLines, events);
    c.logs.core = [this](const QString& line) { coreLines << line; };
    _engine = std::make_unique<VpnProvider>(std::move(c));
    QObject::connect(_engine.get(), &VpnProvider::changed, [this] { statusHistory << _engine->status(); });
    return *_engine;
}

// The sinks hold references, so the three lists must outlive every copy of them.
EngineLogSinks linesInto(QStringList& console, QStringList& logLines, QStringList& events) {
    EngineLogSinks sinks;
    sinks.console = [&console](const char* tag, const QString& text) {
        console << QLatin1String(tag) + QLatin1Char(' ') + text;
    };
    sinks.log = [&logLines](const QString& tag, const QString& text) {
        logLines << tag + QLatin1Char(' ') + text;
    };
    sinks.event = [&events](const QString& tag, const QString& text) {
        events << tag + QLatin1Char(' ') + text;
    };
    return sinks;
}

// Unlike the destructor this does not advance time, so a test can watch how unfinished work
// behaves once the engine is gone.
void EngineHarness::destroyEngine() {
    _engine.reset();
}

// The tag has to match in full up to the space: "TAVRIN" does not find a "TAVRIN_STATE" line. The
// tag and the space are cut from the result.
QStringList EngineHarness::consoleWith(const QString& tag) const {
    QStringList out;
    for (const QString& line : console)
        if (line.startsWith(tag + QLatin1Char(' ')))
            out << line.mid(tag.size() + 1);
    return out;
}

QStringList EngineHarness::eventsWith(const QString& tag) const {
    QStringList out;
    for (const QString& line : events)
        if (line.startsWith(tag + QLatin1Char(' ')))
            out << line.mid(tag.size() + 1);
    return out;
}

QString EngineHarness::allLines() const {
    return (console + logLines + events).join(u'\n');
}

// Two starts on the first node and then one on the second read as "AAB".
QString EngineHarness::startedNodes() const {
    QString nodes;
    for (const auto& call : runtime->startCalls) {
        const qsizetype node = ProfileBuilder::kNodes.indexOf(QUrl(call.link).host());
        nodes += node < 0 ? u'?' : char16_t(u'A' + node);
    }
    return nodes;
}

void EngineHarness::clearLines() {
    console.clear();
    logLines.clear();
    events.clear();
    coreLines.clear();
}

} // namespace tavrin::testing
