// The servers screen's rules over the real engine (fake runtime, virtual time): the rows and their
// labels, the placeholder servers, the measuring pass and the manual selection with its failure.

#include "base/one_shot_event.h"
#include "support/view_model_fixture.h"
#include "ui/screens/servers_view_model.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using Access = VpnProviderTestAccess;

Q_DECLARE_METATYPE(NodeHandshakeResult)
Q_DECLARE_METATYPE(NodeReachability)

class ServersViewModelTest : public QObject, ViewModelFixture {
    Q_OBJECT

private slots:
    void init() {
        setUp();
        pings.clear();
        answers.clear();
        selections.clear();
        ServersViewModel::Backend backend;
        backend.scheduler = &harness->time;
        backend.directPing = [this](QString host, int port) -> QCoro::Task<std::optional<int>> {
            pings << host + QLatin1Char(':') + QString::number(port);
            co_return answers.contains(host) ? std::optional<int>(answers.value(host)) : std::nullopt;
        };
        ServersViewModel::setBackendForTests(backend);
        scripted = std::make_unique<SelectionScriptedEngine>(harness->engine());
        scripted->selectScript = [this](QString ip) -> QCoro::Task<bool> {
            selections << ip;
            OneShotEvent gate = selectGate;
            co_await gate.wait();
            co_return selectAnswer;
        };
    }
    void cleanup() {
        model.reset();
        scripted.reset();
        ServersViewModel::setBackendForTests(std::nullopt);
        tearDown();
    }

    // Without a profile the two placeholder servers are listed and pinged directly.
    void placeholders() {
        make();
        const QVariantList rows = model->rows();
        QCOMPARE(column(rows, "label"),
                 (QStringList{language->localizedLocation(QStringLiteral("Finland")),
                              language->localizedLocation(QStringLiteral("Netherlands"))}));
        QCOMPARE(column(rows, "serverIp"),
                 (QStringList{VpnEndpoint::server1Address(), VpnEndpoint::server2Address()}));
        QCOMPARE(column(rows, "selected"), (QStringList{"true", "false"}));
        harness->time.settle();
        QCOMPARE(pings.size(), 2);
    }

    void labels_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("locations");
        QTest::addColumn<QStringList>("suffixes");
        QTest::newRow("one each") << "en" << QStringList{"Finland", "Netherlands"} << QStringList{"", ""};
        QTest::newRow("two alike") << "en" << QStringList{"Finland", "Finland", "Netherlands"}
                                   << QStringList{" 1", " 2", ""};
        QTest::newRow("two alike, Persian digits")
            << "fa" << QStringList{"Finland", "Finland"} << QStringList{" \u06F1", " \u06F2"};
    }
    void labels() {
        QFETCH(QString, language);
        QFETCH(QStringList, locations);
        QFETCH(QStringList, suffixes);
        this->language->setLanguage(language);
        QList<VpnEndpoint> endpoints;
        for (int i = 0; i < locations.size(); ++i)
            endpoints << serverNode(QStringLiteral("203.0.113.%1").arg(i + 1), locations[i], i);
        Access::applyProfile(harness->engine(), profileOf(endpoints));
        make();
        QStringList expected;
        for (int i = 0; i < locations.size(); ++i)
            expected << this->language->localizedLocation(locations[i]) + suffixes[i];
        QCOMPARE(column(model->rows(), "label"), expected);
    }

    // A pass pings every server on its probe port; a server that answers shows its time, one that does
    // not is marked unreachable; the pass repeats every 60 seconds.
    void measuring() {
        Access::applyProfile(harness->engine(), profileOf({serverNode("203.0.113.1", "Finland", 0),
                                                           serverNode("203.0.113.2", "Netherlands", 1),
                                                           serverNode("203.0.113.3", "Germany", 2)}));
        answers.insert(QStringLiteral("203.0.113.1"), 42);
        make();
        harness->time.settle();
        QCOMPARE(pings, (QStringList{"203.0.113.1:8443", "203.0.113.2:8443", "203.0.113.3:8443"}));
        const QStringList texts = column(model->rows(), "pingText");
        QCOMPARE(texts[0], QStringLiteral("Ping \u00B7 42 ") + language->t(QStringLiteral("unit_ms")));
        // The failed ping is reported to the engine, whose book then marks the node unreachable.
        QCOMPARE(texts[1], language->t(QStringLiteral("servers_node_unreachable")));
        pings.clear();
        harness->time.advance(ServersViewModel::kPassInterval);
        harness->time.settle();
        QCOMPARE(pings.size(), 3);
    }

    // A pass while the tunnel runs on another node, by the core's handshake answer for the manually
    // picked node: a timed ping target is reachable, one whose two tries failed is a failed probe, and
    // an address that is no ping target (a node given by name, one entering on another address than it
    // exits) is not measured, so the pick stands for the next start.
    void verdictsThroughTheCore_data() {
        QTest::addColumn<NodeHandshakeResult>("answer");
        QTest::addColumn<NodeReachability>("state");
        QTest::newRow("target timed") << NodeHandshakeResult{41} << NodeReachability::reachable;
        QTest::newRow("target failed twice") << NodeHandshakeResult{} << NodeReachability::unreachable;
        QTest::newRow("no target") << NodeHandshakeResult::notPingTarget() << NodeReachability::unknown;
    }
    void verdictsThroughTheCore() {
        QFETCH(NodeHandshakeResult, answer);
        QFETCH(NodeReachability, state);
        const QString picked = QStringLiteral("203.0.113.1");
        const QString other = QStringLiteral("203.0.113.2");
        const QString carrying = QStringLiteral("203.0.113.3");
        VpnProvider& e = harness->engine();
        Access::applyProfile(e,
                             profileOf({serverNode(picked, "Finland", 0), serverNode(other, "Netherlands", 1),
                                        serverNode(carrying, "Germany", 2)}));
        Access::setSelectedEndpointId(e, QStringLiteral("e-") + picked);
        Access::setLastWorkingNode(e, carrying);
        Access::setActive(e, serverNode(carrying, "Germany", 2));
        Access::setState(e, VpnState::connected);
        harness->runtime->handshakes.insert(picked, answer);
        harness->runtime->handshakes.insert(other, NodeHandshakeResult{30});
        harness->runtime->handshakes.insert(carrying, NodeHandshakeResult{20});
        make();
        harness->time.settle();

        QCOMPARE(e.nodeBook().stateOf(picked), state);
        QCOMPARE(e.nodeBook().stateOf(other), NodeReachability::reachable);
        const QString shown =
            state == NodeReachability::unreachable ? language->t(QStringLiteral("servers_node_unreachable"))
            : answer.ms
                ? QStringLiteral("Ping \u00B7 %1 ").arg(*answer.ms) + language->t(QStringLiteral("unit_ms"))
                : QStringLiteral("Ping \u00B7 \u2014");
        QCOMPARE(column(model->rows(), "pingText").at(0), shown);
        QVERIFY(pings.isEmpty()); // a core answered: no direct ping
        const bool pickStands = state != NodeReachability::unreachable;
        const std::optional<StartNodeChoice> choice = Access::startNodeChoice(e, false);
        QCOMPARE(choice->nodeIp, pickStands ? picked : carrying);
        QCOMPARE(choice->reason, pickStands ? StartNodeReason::manual : StartNodeReason::lastWorking);
        QCOMPARE(choice->manualUnreachable, !pickStands);
    }

    // While the client is not disconnected and no core answers, nothing is measured.
    void noDirectPingWhileConnecting() {
        Access::applyProfile(harness->engine(), profileOf({serverNode("203.0.113.1", "Finland", 0)}));
        Access::setState(harness->engine(), VpnState::connecting);
        answers.insert(QStringLiteral("203.0.113.1"), 42);
        make();
        harness->time.settle();
        QVERIFY(pings.isEmpty());
        QCOMPARE(column(model->rows(), "pingText"), QStringList{QStringLiteral("Ping \u00B7 \u2014")});
    }

    // A tap highlights its row at once and calls the selection once; only the last tap's answer clears
    // the highlight, and a refused one shows the failure.
    void selection_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("taken") << true;
        QTest::newRow("refused") << false;
    }
    void selection() {
        QFETCH(bool, answer);
        Access::applyProfile(harness->engine(), profileOf({serverNode("203.0.113.1", "Finland", 0),
                                                           serverNode("203.0.113.2", "Netherlands", 1),
                                                           serverNode("203.0.113.3", "Germany", 2)}));
        make();
        selectAnswer = answer;
        model->selectServer(QStringLiteral("203.0.113.2"));
        QCOMPARE(model->highlighted(), QStringLiteral("203.0.113.2"));
        model->selectServer(QStringLiteral("203.0.113.3"));
        QCOMPARE(model->highlighted(), QStringLiteral("203.0.113.3"));
        QCOMPARE(selections, (QStringList{"203.0.113.2", "203.0.113.3"}));
        model->selectServer(QStringLiteral("198.51.100.1")); // not listed: ignored
        QCOMPARE(selections.size(), 2);
        selectGate.set();
        QCOMPARE(model->pendingIp(), std::nullopt);
        QCOMPARE(snackBar->isShown(), !answer);
        if (!answer)
            QCOMPARE(snackBar->text(), language->t(QStringLiteral("servers_select_failed")));
        selectGate = OneShotEvent();
    }

    // Through the shell's real engine: a server of the profile becomes the manual pick; a placeholder
    // server (no profile, and no refresh brings one) cannot, and the failure is shown.
    void selectionThroughTheEngine_data() {
        QTest::addColumn<bool>("profile");
        QTest::newRow("server of the profile") << true;
        QTest::newRow("placeholder without a profile") << false;
    }
    void selectionThroughTheEngine() {
        QFETCH(bool, profile);
        ServersViewModel::Backend backend;
        backend.scheduler = &harness->time;
        backend.directPing = [](QString, int) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; };
        ServersViewModel::setBackendForTests(backend);
        if (profile)
            Access::applyProfile(harness->engine(), profileOf({serverNode("203.0.113.1", "Finland", 0),
                                                               serverNode("203.0.113.2", "Netherlands", 1)}));
        make();
        model->setProperty("engine", QVariant::fromValue<ShellEngine*>(shell.get()));
        const QString tapped = profile ? QStringLiteral("203.0.113.2") : VpnEndpoint::server2Address();
        model->selectServer(tapped);
        harness->time.advance(std::chrono::seconds(1));
        QCOMPARE(model->pendingIp(), std::nullopt);
        QCOMPARE(snackBar->isShown(), !profile);
        if (profile) {
            QCOMPARE(harness->engine().selectedEndpointId(),
                     std::optional<QString>(QStringLiteral("e-203.0.113.2")));
            QCOMPARE(model->highlighted(), tapped);
        } else {
            QCOMPARE(snackBar->text(), language->t(QStringLiteral("servers_select_failed")));
            QVERIFY(!harness->engine().selectedEndpointId());
            QCOMPARE(model->highlighted(), VpnEndpoint::server1Address()); // the highlight follows the engine
        }
        model.reset();
    }

private:
    void make() {
        model = std::make_unique<ServersViewModel>();
        model->setLanguage(language.get());
        model->setSnackBar(snackBar.get());
        model->setEngine(scripted.get());
    }

    std::unique_ptr<ServersViewModel> model;
    // The harness's engine with the selection held at selectGate.
    std::unique_ptr<SelectionScriptedEngine> scripted;
    QStringList pings;
    QHash<QString, int> answers;
    QStringList selections;
    OneShotEvent selectGate;
    bool selectAnswer = true;
};

QTEST_GUILESS_MAIN(ServersViewModelTest)
#include "test_servers_view_model.moc"
