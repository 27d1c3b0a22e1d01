// Profiles in the engine over a scripted profile source in virtual time: adoption of fresh, cached,
// bootstrap and refused profiles, slow and failing refreshes, the pending candidate and its promotion,
// the selection that vanished (moved, held during a cache fallback, put back), the remapped active
// endpoint, and the error classes.

#include "base/errors.h"
#include "services/api_client.h"
#include "support/capture.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

// Both addresses come from a block reserved for documentation. activeEndpointRemapped_data repeats
// the first one as a literal, so the two places must change together.
const QString kA = QStringLiteral("203.0.113.1");
const QString kB = QStringLiteral("203.0.113.2");

// Two nodes with two transports give the 4 endpoints that adoption expects, with ids such as
// n1-vless_ws and n2-trojan_ws. A shorter transport list shrinks both nodes alike.
VpnProfile grid(const QStringList& transports = {QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")}) {
    return ProfileBuilder()
        .node(kA, QStringLiteral("Finland"))
        .node(kB, QStringLiteral("Netherlands"))
        .transports(transports)
        .build();
}

// Turns a data row's word into a scripted result. An unknown word does not fail: it falls through
// to the last line like "local", so a typing error in a row would quietly test that case.
VpnConfigRefreshResult resultOfKind(const QString& kind, const VpnProfile& profile) {
    if (kind == QLatin1String("fresh"))
        return FakeProfileSource::fresh(profile);
    if (kind == QLatin1String("cached"))
        return FakeProfileSource::cached(profile);
    if (kind == QLatin1String("bootstrap"))
        return FakeProfileSource::bootstrap(profile);
    if (kind == QLatin1String("refused"))
        return FakeProfileSource::refused(profile);
    return VpnConfigRefreshResult{profile}; // not from the network, not cached
}

// Runs one forced refresh to its end. The 0 ms delay lets settling finish it without moving
// virtual time, which keeps timestamps and measured durations at exact values. A failed check
// returns from this helper alone, so the calling test goes on.
void refreshNow(EngineHarness& h, const VpnConfigRefreshResult& result) {
    h.profiles->refreshes.push_back({0ms, result, nullptr});
    auto done = capture(h.engine().refreshVpnConfig(true));
    VirtualTime::settle();
    QVERIFY(done->done && !done->error);
}

// Builds the error without throwing it, so that it can wait in the refresh script until its turn.
// Status 0 stands for a failure without any HTTP answer, and a missing code differs from a blank
// one in the tests below.
std::exception_ptr apiError(int status, std::optional<QString> code, QString message = QStringLiteral("x")) {
    return std::make_exception_ptr(ApiException(status, std::move(message), std::move(code)));
}

} // namespace

// The engine tests each build their own harness, so preferences and profiles do not leak between
// rows. The last two tests call static functions of the engine and need no harness.
class VpnProviderProfilesTest : public QObject {
    Q_OBJECT

private slots:
    // Only the fresh row leaves a pending candidate. The warning belongs to the cached and
    // bootstrap rows; a refused profile or one not from the network gives no warning.
    void adoption_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("warning");
        QTest::newRow("fresh") << "fresh" << true << "profile_candidate_loaded" << false;
        QTest::newRow("cached") << "cached" << false << "profile_fallback_current" << true;
        QTest::newRow("bootstrap") << "bootstrap" << false << "profile_bootstrap_fallback" << true;
        QTest::newRow("refused") << "refused" << false
                                 << "profile_candidate_rejected reason=no_enabled_endpoints" << false;
        QTest::newRow("not from the network") << "local" << false << "profile_fallback_current" << false;
    }
    // Whatever the kind, the profile becomes usable at once. The kinds differ in what is said
    // about it and in whether it still waits for promotion.
    void adoption() {
        QFETCH(QString, kind);
        QFETCH(bool, pending);
        QFETCH(QString, line);
        QFETCH(bool, warning);
        EngineHarness h;
        const VpnProfile profile = grid();
        refreshNow(h, resultOfKind(kind, profile));
        VpnProvider& e = h.engine();
        // This holds for the refused row as well: the result carries a usable profile with 4
        // endpoints, and the rejection shows up just in the log and in the missing candidate.
        QVERIFY(e.canConnect());
        QCOMPARE(e.endpoints().size(), 4);
        QCOMPARE(e.pendingProfile().has_value(), pending);
        QVERIFY2(h.consoleWith(QStringLiteral("TAVRIN_STATE")).contains(line),
                 qPrintable(h.console.join(u'\n')));
        // Warning and error category go together: a degraded profile sets both, and the other
        // kinds set neither.
        QCOMPARE(e.profileWarningKey().has_value(), warning);
        QCOMPARE(e.configErrorCategory(),
                 warning ? std::optional<QString>(QStringLiteral("degraded_profile")) : std::nullopt);
        // The time is stamped for every kind in the table, cached ones included, so it tells when
        // a refresh last ended and not how old the profile is.
        QCOMPARE(e.profileRefreshedAt(), std::optional<QDateTime>(h.time.now()));
        QCOMPARE(h.runtime->availability.last(), (std::pair<bool, bool>(false, true)));
        // The duration is measured in virtual time, so the scripted delay of 0 ms gives exactly 0;
        // force=true comes from refreshNow.
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_TELEMETRY"))
                    .contains(QStringLiteral("perf profile_load_ms=0 force=true")));
    }

    void degradedWarningComesAndGoes() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        // The message must be in place before the degraded refresh, since the refresh is what
        // decides whether the warning may appear.
        Access::setMessageKey(e, QStringLiteral("error_vpn_start_failed"));
        refreshNow(h, FakeProfileSource::cached(grid()));
        QVERIFY(!e.profileWarningKey()); // an error on screen wins over the warning
        Access::setMessageKey(e, std::nullopt);
        refreshNow(h, FakeProfileSource::bootstrap(grid()));
        QCOMPARE(e.profileWarningKey(),
                 std::optional<QString>(QStringLiteral("warning_profile_refresh_failed")));
        // A fresh profile clears the warning and the error category without any further call.
        refreshNow(h, FakeProfileSource::fresh(grid()));
        QVERIFY(!e.profileWarningKey());
        QVERIFY(!e.configErrorCategory());
    }

    // Overlapping refreshes: the waiter opens only when the last ends; a failure still counts down.
    void slowAndFailingRefreshes() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        // Script entries are used in call order: the first call gets the 3 s success, the second
        // the 5 s failure. Both start at time 0, so they overlap for 3 s.
        h.profiles->refreshes.push_back({3s, FakeProfileSource::fresh(grid()), nullptr});
        h.profiles->refreshes.push_back({5s, std::nullopt, apiError(500, std::nullopt)});
        auto slow = capture(e.refreshVpnConfig(true));
        auto failing = capture(e.refreshVpnConfig(false, false));
        QCOMPARE(Access::refreshesInFlight(e), 2);
        h.time.advance(3s);
        QVERIFY(slow->done && !slow->error);
        QCOMPARE(Access::refreshesInFlight(e), 1);
        // The first profile is adopted as soon as it arrives, although the other refresh is still
        // in flight.
        QVERIFY(e.canConnect());
        // 3 s plus 2 s reach the failing refresh's end. The counter must fall to 0 on the error
        // path too, or anything waiting for refreshes to finish would stay blocked.
        h.time.advance(2s);
        QVERIFY(failing->done && failing->error);
        QCOMPARE(Access::refreshesInFlight(e), 0);
        // Rethrowing is the way to look inside an exception_ptr. An exception of another type is
        // not caught here and fails the test.
        try {
            std::rethrow_exception(failing->error);
        } catch (const ApiException& ex) {
            QCOMPARE(ex.statusCode(), 500);
        }
        // The duration is logged for a failed refresh as well, and its 5000 ms are its own time
        // from start to end, not the 2 s since the first one finished.
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_TELEMETRY"))
                    .contains(QStringLiteral("perf profile_load_ms=5000 force=false")));
        QCOMPARE(h.profiles->refreshCalls, (QList<bool>{true, false}));
    }

    // The selection that vanished moves to the best endpoint of its node, else of the best node.
    void vanishedSelection_data() {
        // removed is what disappears from the next profile: either one endpoint id or, as "n2",
        // the whole second node.
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QString>("carried");
        QTest::addColumn<QString>("scope");
        QTest::newRow("same node remains") << "n2-vless_ws"
                                           << "n2-trojan_ws"
                                           << "same_server";
        // With no endpoint left on the second node, the selection has to change nodes, and the
        // scope in the log says so.
        QTest::newRow("whole node gone") << "n2"
                                         << "n1-vless_ws"
                                         << "best_node";
    }
    void vanishedSelection() {
        QFETCH(QString, removed);
        QFETCH(QString, carried);
        QFETCH(QString, scope);
        EngineHarness h;
        VpnProvider& e = h.engine();
        refreshNow(h, FakeProfileSource::fresh(grid()));
        Access::setSelectedEndpointId(e, QStringLiteral("n2-vless_ws"));
        ProfileBuilder next;
        next.node(kA).transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")});
        // For "n2" the next profile consists of the first node alone. Otherwise the second node
        // comes back with just its trojan_ws endpoint, so n2-vless_ws is missing while its node
        // remains.
        if (removed == QLatin1String("n2"))
            next = ProfileBuilder().node(kA).transports(
                {QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")});
        else
            next.endpoint(kB, QStringLiteral("trojan_ws"), 21, QStringLiteral("n2-trojan_ws"));
        refreshNow(h, FakeProfileSource::fresh(next.build()));
        QCOMPARE(e.selectedEndpointId(), std::optional<QString>(carried));
        // The chained filters require one and the same line to hold both fragments, and exactly
        // one such line, so a move that is logged twice fails too.
        QVERIFY2(
            h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .filter(QStringLiteral("selected endpoint gone id=n2-vless_ws carried=%1").arg(carried))
                    .filter(QStringLiteral("scope=%1 source=profile").arg(scope))
                    .size() == 1,
            qPrintable(h.console.join(u'\n')));
        // After a fresh profile the move is final and is written to preferences. The cache
        // fallback test below expects the opposite.
        QCOMPARE(h.prefs->getString(QLatin1String(VpnProvider::kSelectedEndpointIdKey)),
                 std::optional<QString>(carried));
    }

    // During a cache fallback the selection moves for the time being and comes back with a fresh one.
    void selectionHeldDuringCacheFallback() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        refreshNow(h, FakeProfileSource::fresh(grid()));
        Access::setSelectedEndpointId(e, QStringLiteral("n2-vless_ws"));
        // The stored id is written by hand so that the later check can tell whether the fallback
        // left it alone.
        h.prefs->setString(QLatin1String(VpnProvider::kSelectedEndpointIdKey), QStringLiteral("n2-vless_ws"));
        // The cached profile lacks the second node, so the selection cannot stay on n2-vless_ws
        // while it is in use.
        const VpnProfile onlyA = ProfileBuilder().node(kA).transports({QStringLiteral("vless_ws")}).build();
        refreshNow(h, FakeProfileSource::cached(onlyA));
        QCOMPARE(e.selectedEndpointId(), std::optional<QString>(QStringLiteral("n1-vless_ws")));
        QCOMPARE(Access::heldSelectionId(e), std::optional<QString>(QStringLiteral("n2-vless_ws")));
        QVERIFY(!h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                     .filter(QStringLiteral("source=cache_fallback"))
                     .isEmpty());
        QCOMPARE(h.prefs->getString(QLatin1String(VpnProvider::kSelectedEndpointIdKey)),
                 std::optional<QString>(QStringLiteral("n2-vless_ws")));
        // By now the current selection is n1-vless_ws, which this profile does contain. Holding it
        // again would overwrite n2-vless_ws and lose the user's pick.
        refreshNow(h, FakeProfileSource::cached(onlyA)); // a second fallback keeps the first held id
        QCOMPARE(Access::heldSelectionId(e), std::optional<QString>(QStringLiteral("n2-vless_ws")));

        // The second node is back, so the held id can be resolved. It is cleared once used, so
        // that it cannot override a later choice.
        refreshNow(h, FakeProfileSource::fresh(grid()));
        QCOMPARE(e.selectedEndpointId(), std::optional<QString>(QStringLiteral("n2-vless_ws")));
        QVERIFY(!Access::heldSelectionId(e));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral(
                        "selection restored after cache fallback id=n2-vless_ws was=n1-vless_ws")));
    }

    // All three references are set first, so their absence at the end comes from the empty
    // profile. The engine is not connected here, unlike in the remapping test that follows.
    void emptyProfileClearsSelectionAndTunnel() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        refreshNow(h, FakeProfileSource::fresh(grid()));
        Access::setSelectedEndpointId(e, QStringLiteral("n1-vless_ws"));
        Access::setActive(e, e.endpoints().first());
        Access::setTrying(e, e.endpoints().first());
        // The profile still lists one endpoint, but it is disabled. For the engine this is the
        // same as having none, even though the id matches the selection.
        Access::applyProfile(e, ProfileBuilder()
                                    .node(kA)
                                    .transports({QStringLiteral("vless_ws")})
                                    .disable(QStringLiteral("n1-vless_ws"))
                                    .build());
        QVERIFY(!e.selectedEndpointId() && !e.activeEndpoint() && !e.tryingEndpoint());
        QVERIFY(!e.selectedEndpoint());
    }

    // While connected, the active endpoint follows into the new profile by id, else protocol and address.
    void activeEndpointRemapped_data() {
        // Each row gives the new endpoint a priority other than the old 10, so the final priority
        // alone tells whether the old or the new endpoint is active.
        QTest::addColumn<QString>("newId");
        QTest::addColumn<QString>("newServer");
        QTest::addColumn<qint64>("newPriority");
        QTest::addColumn<qint64>("expectedPriority");
        // The id matches while the address has changed: the id decides, and the new priority 7 is
        // taken over.
        QTest::newRow("same id") << "n1-vless_ws"
                                 << "203.0.113.9" << qint64(7) << qint64(7);
        QTest::newRow("same protocol and address") << "renamed"
                                                   << "203.0.113.1" << qint64(8) << qint64(8);
        // Neither the id nor the address fits, so the running endpoint is kept with its old
        // priority 10 instead of taking the unrelated one's 9.
        QTest::newRow("nothing matches: kept") << "other"
                                               << "203.0.113.9" << qint64(9) << qint64(10);
    }
    void activeEndpointRemapped() {
        QFETCH(QString, newId);
        QFETCH(QString, newServer);
        QFETCH(qint64, newPriority);
        QFETCH(qint64, expectedPriority);
        EngineHarness h;
        VpnProvider& e = h.engine();
        refreshNow(h, FakeProfileSource::fresh(grid()));
        // This is a copy, so it stays valid when applyProfile replaces the endpoint list.
        const VpnEndpoint active = e.endpoints().first(); // n1-vless_ws, priority 10
        Access::setActive(e, active);
        // The state matters: this test covers following the active endpoint while a tunnel is up.
        Access::setState(e, VpnState::connected);
        Access::applyProfile(
            e, ProfileBuilder().endpoint(newServer, QStringLiteral("vless_ws"), newPriority, newId).build());
        QCOMPARE(e.activeEndpoint()->priority(), expectedPriority);
    }

    // A stored selection that names an enabled endpoint comes back with the profile.
    void storedSelectionRestored() {
        EngineHarness h;
        // The id is stored before the first profile arrives, as after a restart, so it can be
        // resolved only once the refresh delivers the endpoints.
        h.prefs->setString(QLatin1String(VpnProvider::kSelectedEndpointIdKey),
                           QStringLiteral("n2-trojan_ws"));
        refreshNow(h, FakeProfileSource::fresh(grid()));
        QCOMPARE(h.engine().selectedEndpointId(), std::optional<QString>(QStringLiteral("n2-trojan_ws")));
        // The manual node is derived from the restored endpoint, so n2-trojan_ws gives kB without
        // being stored separately.
        QCOMPARE(h.engine().manualServerIp(), std::optional<QString>(kB));
    }

    // Covers the candidate's three ways through promotion: written successfully, failing to be
    // written, and absent. In the first two the candidate is gone afterwards.
    void promotion() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        refreshNow(h, FakeProfileSource::fresh(grid()));
        QVERIFY(e.pendingProfile());
        capture(Access::promotePending(e));
        VirtualTime::settle();
        QCOMPARE(h.profiles->promoted.size(), 1);
        QVERIFY(!e.pendingProfile());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("profile_promoted reason=health_check_passed")));

        // The first promotion used up the candidate, so another fresh refresh is needed before the
        // failing one can be tried.
        refreshNow(h, FakeProfileSource::fresh(grid()));
        h.profiles->promoteThrows = true;
        capture(Access::promotePending(e));
        VirtualTime::settle();
        // A failed write drops the candidate too, so the same one is not promoted again on the
        // next call; the failure is visible in the log line.
        QVERIFY(!e.pendingProfile());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("profile_promote_failed reason=cache_write_failed")));
        // Earlier lines are dropped so that the empty console proves the silence of this third
        // call.
        h.clearLines();
        capture(Access::promotePending(e)); // nothing pending: nothing happens
        QVERIFY(h.console.isEmpty());
    }

    // which is an index into the error array of the test, so rows and array entries must keep the
    // same order.
    void errorCategory_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("category");
        QTest::newRow("transport failure") << 0 << "network";
        QTest::newRow("status without code") << 1 << "api_500";
        QTest::newRow("code") << 2 << "CONFIG_NOT_FOUND";
        QTest::newRow("blank code") << 3 << "api_404";
        QTest::newRow("format error") << 4 << "parser";
        QTest::newRow("type error") << 5 << "parser";
        QTest::newRow("anything else") << 6 << "unexpected_runtime_error";
    }
    void errorCategory() {
        QFETCH(int, which);
        QFETCH(QString, category);
        // Entry 2 shows that the server's code is trimmed and preferred over the status. Entry 3
        // is made of blanks, which trim to nothing, so it counts as having no code and the status
        // gives api_404.
        const std::exception_ptr errors[] = {
            apiError(0, std::nullopt),
            apiError(500, std::nullopt),
            apiError(404, QStringLiteral(" CONFIG_NOT_FOUND ")),
            apiError(404, QStringLiteral("  ")),
            std::make_exception_ptr(FormatError(QStringLiteral("bad"))),
            std::make_exception_ptr(TypeError(QStringLiteral("bad"))),
            std::make_exception_ptr(std::runtime_error("boom")),
        };
        QCOMPARE(VpnProvider::configErrorCategoryFor(errors[which]), category);
    }

    // 401 and 403 end the session whatever the code. A 404 does so just for codes about the user
    // or the session, compared without regard to case or surrounding blanks; a 500 with
    // USER_NOT_FOUND does not.
    void confirmedSessionInvalid_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("invalid");
        QTest::newRow("401") << 401 << "" << true;
        QTest::newRow("403") << 403 << "ANY" << true;
        QTest::newRow("404 user gone, lower case") << 404 << "user_not_found" << true;
        QTest::newRow("404 session gone, blanks") << 404 << "  SESSION_NOT_FOUND " << true;
        QTest::newRow("404 expired session") << 404 << "INVALID_OR_EXPIRED_SESSION" << true;
        QTest::newRow("404 other code") << 404 << "CONFIG_NOT_FOUND" << false;
        QTest::newRow("404 no code") << 404 << "" << false;
        QTest::newRow("500") << 500 << "USER_NOT_FOUND" << false;
        // A failure without an HTTP answer says nothing about the session, so being offline must
        // not count as a confirmed invalid session.
        QTest::newRow("transport") << 0 << "" << false;
    }
    void confirmedSessionInvalid() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(bool, invalid);
        // An empty cell becomes a missing code, since the table column cannot hold an absent
        // value.
        const ApiException e(status, QStringLiteral("x"),
                             code.isEmpty() ? std::nullopt : std::optional<QString>(code));
        QCOMPARE(VpnProvider::isConfirmedSessionInvalid(e), invalid);
    }
};

// The tests need no display, so the guiless main with QCoreApplication is enough. The moc include
// must follow the class, whose Q_OBJECT code it completes.
QTEST_GUILESS_MAIN(VpnProviderProfilesTest)
#include "test_vpn_provider_profiles.moc"
