// The service's portable logic: line framing, the command table, base64, the document check and the
// core's lifecycle under the lock, with a scripted connection and core.

#include "config_check.h"
#include "core_controller.h"
#include "protocol.h"
#include "session.h"
#include "tunnel_core/sample_documents.h"

#include <QScopeGuard>
#include <QTest>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

using namespace tavrin::service;
using namespace std::chrono_literals;

namespace {

// A gate a step stops at until the test opens it.
class Latch {
public:
    void arriveAndWait() {
        std::unique_lock guard(_lock);
        _reached = true;
        _changed.notify_all();
        _changed.wait(guard, [&] { return _open; });
    }
    void waitUntilReached() {
        std::unique_lock guard(_lock);
        _changed.wait(guard, [&] { return _reached; });
    }
    void open() {
        std::lock_guard guard(_lock);
        _open = true;
        _changed.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _reached = false;
    bool _open = false;
};

struct FakeCore {
    int launches = 0;
    int terminations = 0;
    int removals = 0;
    bool configPresent = false;
    bool failWrite = false;
    bool failLaunch = false;
    std::string lastDocument;
    std::shared_ptr<bool> alive; // of the current process
    Latch* launchGate = nullptr; // each launch waits here when set
};

class FakeProcess final : public CoreProcess {
public:
    FakeProcess(FakeCore& core, std::shared_ptr<bool> alive) : _core(core), _alive(std::move(alive)) {}
    bool running() override { return *_alive; }
    void terminate() override {
        ++_core.terminations;
        *_alive = false;
    }

private:
    FakeCore& _core;
    std::shared_ptr<bool> _alive;
};

class FakeHost final : public CoreHost {
public:
    explicit FakeHost(FakeCore& core) : _core(core) {}
    bool writeConfig(const std::string& document) override {
        if (_core.failWrite)
            return false;
        _core.lastDocument = document;
        _core.configPresent = true;
        return true;
    }
    void removeConfig() override {
        ++_core.removals;
        _core.configPresent = false;
    }
    std::unique_ptr<CoreProcess> launch() override {
        if (_core.launchGate)
            _core.launchGate->arriveAndWait();
        if (_core.failLaunch)
            return nullptr;
        ++_core.launches;
        _core.alive = std::make_shared<bool>(true);
        return std::make_unique<FakeProcess>(_core, _core.alive);
    }

private:
    FakeCore& _core;
};

class ScriptedConnection final : public Connection {
public:
    explicit ScriptedConnection(std::deque<std::string> chunks) : _chunks(std::move(chunks)) {}
    std::size_t read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
        limits.push_back(limit);
        std::this_thread::sleep_for(std::min(delay, limit));
        if (delay >= limit)
            return 0;
        if (_chunks.empty())
            return 0;
        if (gate && _chunks.size() == 1)
            gate->arriveAndWait();
        auto& chunk = _chunks.front();
        const auto n = std::min(size, chunk.size());
        std::copy_n(chunk.data(), n, buffer);
        chunk.erase(0, n);
        if (chunk.empty())
            _chunks.pop_front();
        return n;
    }
    bool write(std::string_view data) override {
        if (closed)
            return false;
        written += data;
        if (replies)
            replies->note(name, data);
        return true;
    }
    // The replies of several connections in the order they were written.
    struct Replies {
        void note(const std::string& from, std::string_view data) {
            std::lock_guard guard(lock);
            order.push_back(from + ": " + std::string(data));
        }
        std::mutex lock;
        std::vector<std::string> order;
    };
    std::string written;
    bool closed = false; // the caller has gone: every write fails
    std::string name;
    Replies* replies = nullptr;
    std::vector<std::chrono::milliseconds> limits;
    std::chrono::milliseconds delay{0}; // before each chunk arrives
    Latch* gate = nullptr;              // the last chunk waits here when set

private:
    std::deque<std::string> _chunks;
};

const std::string kDocument = tavrin::testing::fullDocument().dump();

// The builder's document with one change.
QString changed(const std::function<void(nlohmann::ordered_json&)>& change) {
    auto document = tavrin::testing::fullDocument();
    change(document);
    return QString::fromStdString(document.dump());
}

std::deque<std::string> scriptOf(const QStringList& chunks) {
    std::deque<std::string> script;
    for (const auto& c : chunks)
        script.push_back(c.toStdString());
    return script;
}

std::string base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// A client process the test ends at will.
class FakeClient final : public ClientProcess {
public:
    bool running() override { return alive; }
    bool alive = true;
};

Caller callerOf(std::string user, std::uint64_t arrival = 0) {
    return {arrival, std::move(user), std::make_shared<FakeClient>()};
}

struct Rig {
    FakeCore core;
    FakeHost host{core};
    CoreController controller{host};
    CommandHandler handler{controller, acceptableCoreConfig};

    std::string serve(std::deque<std::string> chunks, SessionLimits limits = defaultSessionLimits(),
                      const Caller& caller = {}) {
        ScriptedConnection connection(std::move(chunks));
        serveConnection(connection, handler, limits, caller);
        return connection.written;
    }
};

} // namespace

class ServiceProtocolTest : public QObject {
    Q_OBJECT
private slots:
    void commandTable_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("replies");
        const auto start = QString::fromStdString("START " + base64(kDocument) + "\n");
        QTest::newRow("ping") << QStringList{"PING\n"} << "PONG\n";
        QTest::newRow("ping with CR LF") << QStringList{"PING\r\n"} << "PONG\n";
        QTest::newRow("every trailing CR goes") << QStringList{"PING\r\r\n"} << "PONG\n";
        QTest::newRow("lower case") << QStringList{"ping\n"} << "ERR unknown\n";
        QTest::newRow("blank behind") << QStringList{"PING \n"} << "ERR unknown\n";
        QTest::newRow("blank before") << QStringList{" PING\n"} << "ERR unknown\n";
        QTest::newRow("START without blank") << QStringList{"START\n"} << "ERR unknown\n";
        QTest::newRow("START with empty payload") << QStringList{"START \n"} << "ERR bad_base64\n";
        QTest::newRow("START with bad base64") << QStringList{"START !!!!\n"} << "ERR bad_base64\n";
        QTest::newRow("STATUS with nothing running") << QStringList{"STATUS\n"} << "STOPPED\n";
        QTest::newRow("STOP with nothing running") << QStringList{"STOP\n"} << "OK\n";
        QTest::newRow("two commands in one write") << QStringList{"PING\nSTATUS\n"} << "PONG\nSTOPPED\n";
        QTest::newRow("line split over reads") << QStringList{"PI", "NG", "\n"} << "PONG\n";
        QTest::newRow("empty lines are skipped") << QStringList{"\n\r\nPING\n"} << "PONG\n";
        QTest::newRow("unterminated rest is not answered") << QStringList{"PING\nSTATUS"} << "PONG\n";
        QTest::newRow("start, status, stop, status")
            << QStringList{start, "STATUS\n", "STOP\nSTATUS\n"} << "OK\nRUNNING\nOK\nSTOPPED\n";
    }
    void commandTable() {
        QFETCH(QStringList, chunks);
        QFETCH(QString, replies);
        Rig rig;
        QCOMPARE(QString::fromStdString(rig.serve(scriptOf(chunks))), replies);
    }

    void overlongLineIsRefusedAndEndsConnection() {
        Rig rig;
        SessionLimits limits = defaultSessionLimits();
        limits.maxLine = 16;
        QCOMPARE(rig.serve({"PING\n", std::string(10, 'A'), std::string(10, 'A'), "\nPING\n"}, limits),
                 std::string("PONG\nERR line_too_long\n"));
        // A line of exactly the limit is still served.
        QCOMPARE(rig.serve({std::string("START ") + std::string(10, 'A') + "\n"}, limits),
                 std::string("ERR bad_config\n"));
    }

    void eachReadWaitsAtMostTheIdleLimit() {
        Rig rig;
        ScriptedConnection connection({"PING\n"});
        serveConnection(connection, rig.handler, {1024, 250ms, 10s});
        QCOMPARE(connection.limits.size(), std::size_t(2));
        QCOMPARE(connection.limits[0], 250ms);
    }

    // Each line must be complete within the line limit of the one before: a client that trickles its
    // bytes is dropped, one that sends whole lines now and then is not.
    void eachLineMustArriveWithinTheLineLimit_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("replies");
        QTest::newRow("trickled line") << QStringList{"P", "I", "N", "G", "\n"} << "";
        QTest::newRow("whole lines at a pace")
            << QStringList{"PING\n", "PING\n", "PING\n", "PING\n"} << "PONG\nPONG\nPONG\nPONG\n";
        QTest::newRow("line over two reads") << QStringList{"PI", "NG\n"} << "PONG\n";
    }
    void eachLineMustArriveWithinTheLineLimit() {
        QFETCH(QStringList, chunks);
        QFETCH(QString, replies);
        Rig rig;
        ScriptedConnection connection(scriptOf(chunks));
        connection.delay = 100ms;
        serveConnection(connection, rig.handler, {1024, 250ms, 10s});
        QCOMPARE(QString::fromStdString(connection.written), replies);
    }

    void base64Decoding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("decoded");
        QTest::newRow("padded") << "aGk=" << true << "hi";
        QTest::newRow("unpadded") << "aGk" << true << "hi";
        QTest::newRow("two pads") << "aA==" << true << "h";
        QTest::newRow("full group") << "aGV5" << true << "hey";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("single char group") << "aGV5a" << false << "";
        QTest::newRow("too much padding") << "aGk==" << false << "";
        QTest::newRow("pad inside") << "aG=k" << false << "";
        QTest::newRow("url alphabet") << "a-_k" << false << "";
        QTest::newRow("white space") << "aG k" << false << "";
        QTest::newRow("non-zero spare bits") << "aGl=" << false << "";
    }
    void base64Decoding() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, decoded);
        const auto result = decodeBase64(text.toStdString());
        QCOMPARE(result.has_value(), valid);
        if (valid)
            QCOMPARE(QString::fromStdString(*result), decoded);
    }

    void documentCheck_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("builder document") << QString::fromStdString(kDocument) << true;
        QTest::newRow("not JSON") << "{\"log\":" << false;
        QTest::newRow("not an object") << "[1,2]" << false;
        QTest::newRow("unknown key") << changed([](auto& d) { d["log"]["colour"] = true; }) << false;
        QTest::newRow("log output file")
            << changed([](auto& d) { d["log"]["output"] = "C:\\Windows\\win.ini"; }) << false;
        QTest::newRow("cache file path")
            << changed([](auto& d) { d["experimental"]["cache_file"]["path"] = "x.db"; }) << false;
        QTest::newRow("local rule set") << changed([](auto& d) {
            d["route"]["rule_set"][0] = {
                {"type", "local"}, {"tag", "ru-blocked-site"}, {"path", "/etc/shadow"}};
        }) << false;
        QTest::newRow("certificate path")
            << changed([](auto& d) { d["outbounds"][0]["tls"]["certificate_path"] = "/root/key"; }) << false;
        const auto listen = [](const char* address) {
            return changed([&](auto& d) { d["inbounds"][1]["listen"] = address; });
        };
        QTest::newRow("listens on another loopback address") << listen("127.0.0.2") << true;
        QTest::newRow("listens on IPv6 loopback") << listen("::1") << true;
        QTest::newRow("listens on every address") << listen("0.0.0.0") << false;
        QTest::newRow("listens on a private address") << listen("10.1.2.3") << false;
        QTest::newRow("listens on every IPv6 address") << listen("::") << false;
        QTest::newRow("tag with a separator")
            << changed([](auto& d) { d["route"]["rule_set"][0]["tag"] = "..\\x"; }) << false;
        QTest::newRow("system resolver's tag with a separator") << changed([](auto& d) {
            d["dns"]["servers"][1]["tag"] = "..\\x";
            d["route"]["default_domain_resolver"] = "..\\x";
        }) << false;
        QTest::newRow("system resolver reading a file")
            << changed([](auto& d) { d["dns"]["servers"][1]["path"] = "C:\\Windows\\win.ini"; }) << false;
        QTest::newRow("number beyond a double")
            << QString::fromStdString(kDocument).replace("\"mtu\":1500", "\"mtu\":1e999") << false;
        QTest::newRow("path outside a transport")
            << changed([](auto& d) { d["outbounds"][0]["path"] = "/ws"; }) << false;
    }
    void documentCheck() {
        QFETCH(QString, document);
        QFETCH(bool, accepted);
        QCOMPARE(acceptableCoreConfig(document.toStdString()), accepted);
    }

    void refusedStartLeavesRunningCoreAlone_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("reply");
        QTest::newRow("bad base64") << "START %%%%"
                                    << "ERR bad_base64";
        QTest::newRow("refused document")
            << "START " + QString::fromLatin1(
                              changed([](auto& d) { d["log"]["output"] = "/x"; }).toUtf8().toBase64())
            << "ERR bad_config";
    }
    void refusedStartLeavesRunningCoreAlone() {
        QFETCH(QString, line);
        QFETCH(QString, reply);
        Rig rig;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        QCOMPARE(QString::fromStdString(rig.handler.handle(line.toStdString())), reply);
        QCOMPARE(rig.core.terminations, 0);
        QCOMPARE(rig.core.launches, 1);
        QCOMPARE(rig.core.lastDocument, kDocument);
        QCOMPARE(rig.handler.handle("STATUS"), std::string("RUNNING"));
    }

    void startEndsTheRunningCoreFirstEvenWhenTheNewOneFails() {
        Rig rig;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        rig.core.failLaunch = true;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("ERR core_start_failed"));
        QCOMPARE(rig.core.terminations, 1);
        QVERIFY(!rig.core.configPresent);
        QCOMPARE(rig.handler.handle("STATUS"), std::string("STOPPED"));

        rig.core.failLaunch = false;
        rig.core.failWrite = true;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("ERR core_start_failed"));
        QCOMPARE(rig.core.launches, 1);
    }

    void statusAfterTheCoreExitedForgetsIt() {
        Rig rig;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        QVERIFY(rig.core.configPresent);
        *rig.core.alive = false; // the core ends by itself
        QCOMPARE(rig.handler.handle("STATUS"), std::string("STOPPED"));
        QVERIFY(!rig.core.configPresent);
        const int removals = rig.core.removals;
        QCOMPARE(rig.handler.handle("STATUS"), std::string("STOPPED"));
        QCOMPARE(rig.core.removals, removals);
        QCOMPARE(rig.core.terminations, 0);
    }

    // A STOP on a second connection that comes while a START is decoded and checked, or while its core
    // is launched, waits for that START and its reply: the core does not run after STOP answered.
    void commandsRunOneAtATimeAcrossConnections_data() {
        QTest::addColumn<bool>("heldInCheck");
        QTest::newRow("START held in its document check") << true;
        QTest::newRow("START held in its core launch") << false;
    }
    void commandsRunOneAtATimeAcrossConnections() {
        QFETCH(bool, heldInCheck);
        Latch gate;
        FakeCore core;
        FakeHost host(core);
        CoreController controller(host);
        CommandHandler handler(controller, [&](std::string_view document) {
            if (heldInCheck)
                gate.arriveAndWait();
            return acceptableCoreConfig(document);
        });
        if (!heldInCheck)
            core.launchGate = &gate;
        ScriptedConnection::Replies replies;
        ScriptedConnection starting({"START " + base64(kDocument) + "\n"});
        starting.name = "start";
        starting.replies = &replies;
        ScriptedConnection stopping({"PING\nSTOP\n"});
        stopping.name = "stop";
        stopping.replies = &replies;
        std::vector<std::thread> connections;
        // A failed check still lets both connections end.
        const auto end = qScopeGuard([&] {
            gate.open();
            for (auto& connection : connections)
                connection.join();
        });
        connections.emplace_back([&] { serveConnection(starting, handler, defaultSessionLimits()); });
        gate.waitUntilReached();
        connections.emplace_back([&] { serveConnection(stopping, handler, defaultSessionLimits()); });
        // The STOP's line is complete and queued behind the START; PING needs no turn.
        QVERIFY(QTest::qWaitFor([&] { return handler.queue().taken() == 2; }, 5000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                std::lock_guard guard(replies.lock);
                return !replies.order.empty();
            },
            5000));
        gate.open();
        for (auto& connection : std::exchange(connections, {}))
            connection.join();
        QCOMPARE(replies.order, (std::vector<std::string>{"stop: PONG\n", "start: OK\n", "stop: OK\n"}));
        QCOMPARE(core.launches, 1);
        QCOMPARE(core.terminations, 1);
        QCOMPARE(handler.handle("STATUS"), std::string("STOPPED"));
    }

    // The core belongs to the user whose START began it for as long as it runs and that START's client
    // runs: another user's START and STOP are refused meanwhile, and STATUS and PING stay open.
    void theCoreObeysItsOwner_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("ownerClientRuns");
        QTest::addColumn<bool>("coreRuns");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("firstCoreKept");
        QTest::newRow("owner starts again") << "alice"
                                            << "start" << true << true << "OK" << false;
        QTest::newRow("owner stops") << "alice"
                                     << "stop" << true << true << "OK" << false;
        QTest::newRow("second user's START") << "bob"
                                             << "start" << true << true << "ERR other_user" << true;
        QTest::newRow("second user's STOP") << "bob"
                                            << "stop" << true << true << "ERR other_user" << true;
        QTest::newRow("START after the owner's client ended") << "bob"
                                                              << "start" << false << true << "OK" << false;
        QTest::newRow("STOP after the owner's client ended") << "bob"
                                                             << "stop" << false << true << "OK" << false;
        QTest::newRow("START after the core ended by itself") << "bob"
                                                              << "start" << true << false << "OK" << false;
    }
    void theCoreObeysItsOwner() {
        QFETCH(QString, user);
        QFETCH(QString, command);
        QFETCH(bool, ownerClientRuns);
        QFETCH(bool, coreRuns);
        QFETCH(QString, reply);
        QFETCH(bool, firstCoreKept);
        Rig rig;
        const Caller owner = callerOf("alice");
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), owner), std::string("OK"));
        const auto firstCore = rig.core.alive;
        static_cast<FakeClient&>(*owner.process).alive = ownerClientRuns;
        *firstCore = coreRuns;
        const Caller other = callerOf(user.toStdString());
        QCOMPARE(rig.handler.handle("PING", other), std::string("PONG"));
        const std::string line = command == "start" ? "START " + base64(kDocument) : "STOP";
        QCOMPARE(QString::fromStdString(rig.handler.handle(line, other)), reply);
        QCOMPARE(*firstCore, firstCoreKept);
        QCOMPARE(rig.core.terminations, firstCoreKept || !coreRuns ? 0 : 1);
        QCOMPARE(rig.handler.handle("STATUS", other),
                 std::string(firstCoreKept || command == "start" ? "RUNNING" : "STOPPED"));
        if (firstCoreKept) {
            // The owner still commands its core.
            QCOMPARE(rig.handler.handle("STOP", owner), std::string("OK"));
            QVERIFY(!*firstCore);
        }
    }

    // A core passes to the user whose START replaced it, and a failed START binds nobody.
    void ownershipGoesWithTheCore() {
        Rig rig;
        const Caller alice = callerOf("alice");
        const Caller bob = callerOf("bob");
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), alice), std::string("OK"));
        static_cast<FakeClient&>(*alice.process).alive = false;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), bob), std::string("OK"));
        const Caller aliceAgain = callerOf("alice");
        QCOMPARE(rig.handler.handle("STOP", aliceAgain), std::string("ERR other_user"));
        QCOMPARE(rig.handler.handle("STATUS", aliceAgain), std::string("RUNNING"));

        rig.core.failLaunch = true;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), bob), std::string("ERR core_start_failed"));
        rig.core.failLaunch = false;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), aliceAgain), std::string("OK"));
        const Caller carol{0, "carol", nullptr};
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), carol), std::string("ERR other_user"));
        static_cast<FakeClient&>(*aliceAgain.process).alive = false;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), carol), std::string("OK"));
        // An owner whose process could not be held counts as one whose client has ended.
        QCOMPARE(rig.handler.handle("STOP", bob), std::string("OK"));
        QCOMPARE(rig.handler.handle("STATUS", bob), std::string("STOPPED"));
    }

    // A connection that arrived earlier but whose START line completes only after a later connection's
    // START or STOP was carried out is too late: that START is refused and the later command stays in
    // force. The other way round both are carried out, in the order their lines became complete.
    void aCommandVoidsTheWaitingStartsOfEarlierConnections_data() {
        QTest::addColumn<int>("heldArrival");
        QTest::addColumn<int>("otherArrival");
        QTest::addColumn<QString>("otherCommand");
        QTest::addColumn<QString>("heldReply");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("document"); // of the core that runs at the end
        QTest::newRow("STOP of a later connection") << 1 << 2 << "stop"
                                                    << "ERR superseded"
                                                    << "STOPPED"
                                                    << "";
        QTest::newRow("START of a later connection") << 1 << 2 << "start"
                                                     << "ERR superseded"
                                                     << "RUNNING"
                                                     << "second";
        QTest::newRow("STOP of an earlier connection") << 2 << 1 << "stop"
                                                       << "OK"
                                                       << "RUNNING"
                                                       << "first";
        QTest::newRow("START of an earlier connection") << 2 << 1 << "start"
                                                        << "OK"
                                                        << "RUNNING"
                                                        << "first";
    }
    void aCommandVoidsTheWaitingStartsOfEarlierConnections() {
        QFETCH(int, heldArrival);
        QFETCH(int, otherArrival);
        QFETCH(QString, otherCommand);
        QFETCH(QString, heldReply);
        QFETCH(QString, status);
        QFETCH(QString, document);
        // Two documents told apart by their node.
        const auto documentNamed = [](std::string_view name) {
            auto d = tavrin::testing::fullDocument();
            d["outbounds"][0]["server"] = name == "first" ? "203.0.113.11" : "203.0.113.12";
            return d.dump();
        };
        Rig rig;
        Latch gate;
        // The held START's line is split, and its last part waits at the gate.
        const auto line = "START " + base64(documentNamed("first")) + "\n";
        ScriptedConnection held({line.substr(0, 10), line.substr(10)});
        held.gate = &gate;
        Caller heldCaller = callerOf("alice", std::uint64_t(heldArrival));
        std::thread serving([&] { serveConnection(held, rig.handler, defaultSessionLimits(), heldCaller); });
        const auto end = qScopeGuard([&] {
            gate.open();
            if (serving.joinable())
                serving.join();
        });
        gate.waitUntilReached();
        const std::string otherLine =
            otherCommand == "start" ? "START " + base64(documentNamed("second")) + "\n" : "STOP\n";
        QCOMPARE(
            rig.serve({otherLine}, defaultSessionLimits(), callerOf("alice", std::uint64_t(otherArrival))),
            std::string("OK\n"));
        gate.open();
        serving.join();
        QCOMPARE(QString::fromStdString(held.written), heldReply + "\n");
        QCOMPARE(QString::fromStdString(rig.handler.handle("STATUS")), status);
        if (!document.isEmpty())
            QCOMPARE(rig.core.lastDocument, documentNamed(document.toStdString()));
        QCOMPARE(rig.core.launches,
                 heldReply == "OK" ? 1 + int(otherCommand == "start") : int(otherCommand == "start"));
    }

    // The application's exit sends STOP and may be gone before the reply: the core still goes.
    void aStopWhoseCallerHasGoneIsCarriedOut() {
        Rig rig;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        ScriptedConnection gone({"STOP\n"});
        gone.closed = true;
        serveConnection(gone, rig.handler, defaultSessionLimits());
        QCOMPARE(rig.core.terminations, 1);
        QCOMPARE(rig.handler.handle("STATUS"), std::string("STOPPED"));
    }

    void stopEndsTheCoreAndRemovesItsDocument() {
        Rig rig;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        QCOMPARE(rig.handler.handle("STOP"), std::string("OK"));
        QCOMPARE(rig.core.terminations, 1);
        QVERIFY(!rig.core.configPresent);
        QCOMPARE(rig.handler.handle("STOP"), std::string("OK"));
        QCOMPARE(rig.core.terminations, 1);
    }
};

QTEST_GUILESS_MAIN(ServiceProtocolTest)
#include "test_protocol.moc"
