// The service's portable logic: line framing, the command table, base64, the document check and the
// core's lifecycle under the lock, with a scripted connection and core.

#include "config_check.h"
#include "core_controller.h"
#include "names.h"
#include "protocol.h"
#include "session.h"
#include "tunnel_core/sample_documents.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using namespace tavrin::service;
using namespace std::chrono_literals;

namespace {

// A gate a step stops at until the test opens it.
class Latch {
public:
    // Marks the step as reached before it blocks, so the test can tell that the code under test
    // stands exactly here. The gate stays open once opened: a step that arrives later, or a second
    // time, passes without stopping.
    void arriveAndWait() {
        std::unique_lock guard(_lock);
        _reached = true;
        _changed.notify_all();
        _changed.wait(guard, [&] { return _open; });
    }
    // Returns at once when the step has already arrived, so it does not matter which thread gets
    // there first. It has no time limit: a step that never arrives hangs the test.
    void waitUntilReached() {
        std::unique_lock guard(_lock);
        _changed.wait(guard, [&] { return _reached; });
    }
    void open() {
        std::lock_guard guard(_lock);
        _open = true;
        // Both sides wait on the one condition variable, each for its own flag, so notify_all is
        // needed; waking a single thread could pick one whose flag has not changed.
        _changed.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _reached = false;
    bool _open = false;
};

// The service's clock here: it moves only when the code under test sleeps on it.
class VirtualClock final : public ServiceClock {
public:
    TimePoint now() override { return TimePoint(std::chrono::milliseconds(_elapsed.load())); }
    // Adds the duration without any real wait, so a settle time passes at once and elapsed() tells
    // exactly how long the code under test meant to sleep.
    void sleepFor(std::chrono::milliseconds duration) override { _elapsed += duration.count(); }
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(_elapsed.load()); }

private:
    // Milliseconds since the clock was made. It is atomic because connections served on several
    // threads may share one clock.
    std::atomic<std::int64_t> _elapsed{0};
};

// The state that FakeHost and its processes share with the test: counters of what was done to
// them, and switches the test sets to make a step fail or wait. It has no lock of its own, so a
// test with threads reads it after joining them.
struct FakeCore {
    int launches = 0;
    int terminations = 0;
    int removals = 0;
    bool configPresent = false;
    bool failWrite = false;
    bool failLaunch = false;
    std::string lastDocument;
    // Each launch puts a new flag here and shares it with its process. A test that copies the
    // pointer can still tell whether the first core runs after a second one has replaced it.
    std::shared_ptr<bool> alive; // of the current process
    Latch* launchGate = nullptr; // each launch waits here when set
    // How long each new process runs by itself, on the service's clock; without one it runs until ended.
    std::optional<std::chrono::milliseconds> lifetime;
};

class FakeProcess final : public CoreProcess {
public:
    FakeProcess(FakeCore& core, std::shared_ptr<bool> alive, ServiceClock& clock)
        : _core(core), _alive(std::move(alive)), _clock(clock) {
        // The end is fixed at launch, so changing or clearing the lifetime later affects only
        // processes launched afterwards.
        if (core.lifetime)
            _endsAt = clock.now() + *core.lifetime;
    }
    bool running() override {
        // The end itself counts as ended: a process launched at 0 with a lifetime of 120 ms runs
        // at 119 and no longer runs at 120. The flag is cleared here, on being asked, so until
        // then it may still read true for a core whose time is up.
        if (_endsAt && _clock.now() >= *_endsAt)
            *_alive = false;
        return *_alive;
    }
    void terminate() override {
        // Counts each call, even for a process that has already ended, so a test can show that a
        // core which ended by itself was not terminated as well.
        ++_core.terminations;
        *_alive = false;
    }

private:
    FakeCore& _core;
    std::shared_ptr<bool> _alive;
    ServiceClock& _clock;
    std::optional<ServiceClock::TimePoint> _endsAt;
};

class FakeHost final : public CoreHost {
public:
    FakeHost(FakeCore& core, ServiceClock& clock) : _core(core), _clock(clock) {}
    bool writeConfig(const std::string& document) override {
        // A failed write changes nothing: lastDocument and configPresent keep what the last
        // successful write or removal left.
        if (_core.failWrite)
            return false;
        _core.lastDocument = document;
        _core.configPresent = true;
        return true;
    }
    void removeConfig() override {
        // Counts the call whether or not a document was there, which lets a test see a needless
        // second removal.
        ++_core.removals;
        _core.configPresent = false;
    }
    std::unique_ptr<CoreProcess> launch() override {
        // The gate comes before the failure check and the counter, so while a launch is held here
        // launches has not gone up and alive still belongs to the core before it.
        if (_core.launchGate)
            _core.launchGate->arriveAndWait();
        // A null process is how a failed launch is told; it is not counted and leaves the previous
        // core's flag in place.
        if (_core.failLaunch)
            return nullptr;
        ++_core.launches;
        _core.alive = std::make_shared<bool>(true);
        return std::make_unique<FakeProcess>(_core, _core.alive, _clock);
    }

private:
    FakeCore& _core;
    ServiceClock& _clock;
};

// Plays a client from a fixed list of chunks and keeps what the service writes back. The test sets
// the public fields before serving starts; written has no lock, so it is read once serving has
// ended.
class ScriptedConnection final : public Connection {
public:
    explicit ScriptedConnection(std::deque<std::string> chunks) : _chunks(std::move(chunks)) {}
    std::size_t read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
        // Every call is recorded, including the last one that finds no chunk left, so a script of
        // one chunk that is served to its end leaves two limits.
        limits.push_back(limit);
        // This sleeps in real time, not on the VirtualClock, as the line limit is tried against a
        // client that is really slow. A chunk that would come at the limit or later gives 0 after
        // the limit has passed and stays in the script.
        std::this_thread::sleep_for(std::min(delay, limit));
        if (delay >= limit)
            return 0;
        if (_chunks.empty())
            return 0;
        // Holds the read that would deliver the last chunk, so the chunks before it have already
        // been read when the test sees the gate reached. If the last chunk needs several reads,
        // the later ones pass the opened gate.
        if (gate && _chunks.size() == 1)
            gate->arriveAndWait();
        auto& chunk = _chunks.front();
        // A chunk larger than the caller's buffer is handed out in parts: the rest stays at the
        // front for the next read. A read never joins two chunks, so the script decides where a
        // line is split.
        const auto n = std::min(size, chunk.size());
        std::copy_n(chunk.data(), n, buffer);
        chunk.erase(0, n);
        if (chunk.empty())
            _chunks.pop_front();
        return n;
    }
    bool write(std::string_view data) override {
        // A refused write leaves no trace in written or in replies.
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
            // Connections served on different threads write here, so the order is kept under a
            // lock; a test that looks while they still run must take the same lock.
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

// The compact text of the builder's document. Tests compare it with lastDocument byte for byte,
// and one row of the document check finds a number in it by its exact spelling.
const std::string kDocument = tavrin::testing::fullDocument().dump();

// The builder's document with one change.
QString changed(const std::function<void(nlohmann::ordered_json&)>& change) {
    // The change works on a copy of its own, so one row's change does not reach another row or
    // kDocument.
    auto document = tavrin::testing::fullDocument();
    change(document);
    return QString::fromStdString(document.dump());
}

// Test rows hold their chunks as a QStringList, a type Qt Test can store in a column; this turns
// them into what the connection takes.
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
    // Each call makes a new client process, so two callers named "alice" are one user with two
    // clients, and ending one leaves the other running. The arrival number orders connections: a
    // higher one arrived later.
    return {arrival, std::move(user), std::make_shared<FakeClient>()};
}

// A whole service without a socket or a real core. Each member is built from ones declared above
// it, so their order must stay. The core's state lasts across calls, so one test can serve several
// connections or call the handler directly.
struct Rig {
    VirtualClock clock;
    FakeCore core;
    FakeHost host{core, clock};
    CoreController controller{host, clock};
    CommandHandler handler{controller, acceptableCoreConfig};

    std::string serve(std::deque<std::string> chunks, SessionLimits limits = defaultSessionLimits(),
                      const Caller& caller = {}) {
        // Serves one connection to its end on the calling thread, so the core may be examined as
        // soon as this returns.
        ScriptedConnection connection(std::move(chunks));
        serveConnection(connection, handler, limits, caller);
        return connection.written;
    }
};

} // namespace

// Qt Test runs each function ending in _data first and then the function of the same name once per
// row, fetching the columns by name. A failed check returns only from the function it stands in,
// so tests with threads need a guard that still joins them.
class ServiceProtocolTest : public QObject {
    Q_OBJECT
private slots:
    void commandTable_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("replies");
        // The line carries a whole document in base64 and so has no line break of its own; the
        // only one is the line's end.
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
        // The three chunks share one connection and one core, so the replies also show that a core
        // started by one line is still there for the next.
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
        // The two runs of ten letters have no line break between them, so they make one line of 20
        // characters, over the limit of 16. The PING behind it gets no reply, which shows that the
        // connection has ended.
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
        // The first read delivers the line and the second finds the script empty, which ends the
        // connection.
        QCOMPARE(connection.limits.size(), std::size_t(2));
        QCOMPARE(connection.limits[0], 250ms);
    }

    // Each line must be complete within the line limit of the one before: a client that trickles its
    // bytes is dropped, one that sends whole lines now and then is not.
    void eachLineMustArriveWithinTheLineLimit_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("replies");
        // With 100 ms before each chunk, these five need 500 ms for one line, twice the 250 ms
        // allowed, so not even the PING is answered.
        QTest::newRow("trickled line") << QStringList{"P", "I", "N", "G", "\n"} << "";
        // Four lines take 400 ms together, more than one limit, yet each arrives 100 ms after the
        // one before: the time allowed starts anew with each line.
        QTest::newRow("whole lines at a pace")
            << QStringList{"PING\n", "PING\n", "PING\n", "PING\n"} << "PONG\nPONG\nPONG\nPONG\n";
        // Two chunks take 200 ms, which leaves 50 ms for a slow machine; a longer delay or a third
        // chunk would make this row fail.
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
        // Five characters leave a last group of one, whose 6 bits cannot make a byte.
        QTest::newRow("single char group") << "aGV5a" << false << "";
        QTest::newRow("too much padding") << "aGk==" << false << "";
        QTest::newRow("pad inside") << "aG=k" << false << "";
        QTest::newRow("url alphabet") << "a-_k" << false << "";
        QTest::newRow("white space") << "aG k" << false << "";
        // Two bytes fill 16 of the 18 bits of three characters. The "k" of "aGk=" ends in two zero
        // bits, the "l" here in 01. A lenient decoder would read both as "hi"; this one must
        // accept a single spelling.
        QTest::newRow("non-zero spare bits") << "aGl=" << false << "";
    }
    void base64Decoding() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, decoded);
        const auto result = decodeBase64(text.toStdString());
        QCOMPARE(result.has_value(), valid);
        // An empty optional must not be dereferenced, so the text is compared only for rows that
        // decode.
        if (valid)
            QCOMPARE(QString::fromStdString(*result), decoded);
    }

    void documentCheck_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("builder document") << QString::fromStdString(kDocument) << true;
        QTest::newRow("not JSON") << "{\"log\":" << false;
        QTest::newRow("not an object") << "[1,2]" << false;
        // Apart from the first three, the rows change the accepted document in one respect, so a
        // refusal can only come from that change.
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
        // The listen rows differ only in the address: any loopback address passes, while a private
        // one or one that stands for all interfaces does not.
        QTest::newRow("listens on another loopback address") << listen("127.0.0.2") << true;
        QTest::newRow("listens on IPv6 loopback") << listen("::1") << true;
        QTest::newRow("listens on every address") << listen("0.0.0.0") << false;
        QTest::newRow("listens on a private address") << listen("10.1.2.3") << false;
        QTest::newRow("listens on every IPv6 address") << listen("::") << false;
        QTest::newRow("tag with a separator")
            << changed([](auto& d) { d["route"]["rule_set"][0]["tag"] = "..\\x"; }) << false;
        // The tag is changed both where the server is defined and where the route names it, so the
        // two still match and the separator alone is left as the reason to refuse.
        QTest::newRow("system resolver's tag with a separator") << changed([](auto& d) {
            d["dns"]["servers"][1]["tag"] = "..\\x";
            d["route"]["default_domain_resolver"] = "..\\x";
        }) << false;
        QTest::newRow("system resolver reading a file")
            << changed([](auto& d) { d["dns"]["servers"][1]["path"] = "C:\\Windows\\win.ini"; }) << false;
        // The number is put in as text because a JSON value built in code cannot hold it: it
        // overflows a double. If the builder's mtu changed, the replacement would find nothing and
        // the untouched document would be accepted.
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
        // The handler is called directly, without a connection, so lines go in without their line
        // break and replies come back without one.
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        QCOMPARE(QString::fromStdString(rig.handler.handle(line.toStdString())), reply);
        // No termination and still a single launch show that the payload is decoded and checked
        // before the running core is touched; the last document is still the accepted one.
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
        // The old core is ended although the new one never came up, and the document written for
        // the failed launch is gone, so STATUS has nothing left to report.
        QCOMPARE(rig.core.terminations, 1);
        QVERIFY(!rig.core.configPresent);
        QCOMPARE(rig.handler.handle("STATUS"), std::string("STOPPED"));

        rig.core.failLaunch = false;
        // This time the failure comes before the launch: the count stays at 1, so no core is
        // launched without its document.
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
        // The first STATUS found the core ended and removed its document. The second must find
        // nothing to clean up, so the number of removals stays as it is.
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
        VirtualClock clock;
        FakeCore core;
        FakeHost host(core, clock);
        CoreController controller(host, clock);
        // The handler is built by hand rather than taken from a Rig so that its document check can
        // stop at the gate. Only a START has a document to check, so PING and STOP do not stop
        // here.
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
            // A thread that is still joinable when it is destroyed ends the whole program, and one
            // held at the gate could not be joined, so the gate is opened first. Opening it twice
            // does no harm.
            gate.open();
            for (auto& connection : connections)
                connection.join();
        });
        connections.emplace_back([&] { serveConnection(starting, handler, defaultSessionLimits()); });
        // The START must have its turn before the second connection begins; otherwise the STOP
        // could run first, find no core and leave the later one running.
        gate.waitUntilReached();
        connections.emplace_back([&] { serveConnection(stopping, handler, defaultSessionLimits()); });
        // The STOP's line is complete and queued behind the START; PING needs no turn.
        QVERIFY(QTest::qWaitFor([&] { return handler.queue().taken() == 2; }, 5000));
        // The START cannot be answered while the gate is closed and the STOP waits behind it, so
        // the first reply to appear is the PONG. The list is read under its lock because both
        // threads are still running.
        QVERIFY(QTest::qWaitFor(
            [&] {
                std::lock_guard guard(replies.lock);
                return !replies.order.empty();
            },
            5000));
        gate.open();
        // The threads are moved out of the vector before they are joined, so the guard finds it
        // empty and does not join them a second time.
        for (auto& connection : std::exchange(connections, {}))
            connection.join();
        // The PONG in front shows that PING was answered while the START was held, and the STOP's
        // reply behind the START's shows that it waited. One termination means the STOP ended the
        // very core that this START launched.
        QCOMPARE(replies.order, (std::vector<std::string>{"stop: PONG\n", "start: OK\n", "stop: OK\n"}));
        QCOMPARE(core.launches, 1);
        QCOMPARE(core.terminations, 1);
        QCOMPARE(handler.handle("STATUS"), std::string("STOPPED"));
    }

    // The core belongs to the user whose START began it for as long as it runs and that START's client
    // runs: another user's START and STOP are refused meanwhile, PING stays open, and STATUS reads
    // RUNNING to the core's own user only.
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
        // A copy of the flag's pointer, taken now because a second START puts the new core's flag
        // in its place.
        const auto firstCore = rig.core.alive;
        // The cast holds because callerOf made the process. The client and the core are switched
        // off separately, as either one ending is enough to free the core for another user.
        static_cast<FakeClient&>(*owner.process).alive = ownerClientRuns;
        *firstCore = coreRuns;
        // In the owner's rows this is a second client of the same user, so they also show that
        // ownership goes by user and not by process.
        const Caller other = callerOf(user.toStdString());
        QCOMPARE(rig.handler.handle("PING", other), std::string("PONG"));
        const std::string line = command == "start" ? "START " + base64(kDocument) : "STOP";
        QCOMPARE(QString::fromStdString(rig.handler.handle(line, other)), reply);
        QCOMPARE(*firstCore, firstCoreKept);
        // A refused command ends nothing, and a core that ended by itself needs no terminating; in
        // the other rows the first core is ended exactly once.
        QCOMPARE(rig.core.terminations, firstCoreKept || !coreRuns ? 0 : 1);
        // A refused user reads STOPPED although the owner's core still runs; RUNNING is read here
        // only by a caller whose own START has just been carried out.
        QCOMPARE(rig.handler.handle("STATUS", other),
                 std::string(!firstCoreKept && command == "start" ? "RUNNING" : "STOPPED"));
        if (firstCoreKept) {
            // The owner still reads and commands its core.
            QCOMPARE(rig.handler.handle("STATUS", owner), std::string("RUNNING"));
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
        // Alice's core keeps running, but the client that started it is gone, and that lets bob's
        // START replace it.
        static_cast<FakeClient&>(*alice.process).alive = false;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), bob), std::string("OK"));
        // A new client of alice's does not win the core back: it belongs to bob now, and his
        // client still runs.
        const Caller aliceAgain = callerOf("alice");
        QCOMPARE(rig.handler.handle("STOP", aliceAgain), std::string("ERR other_user"));
        QCOMPARE(rig.handler.handle("STATUS", aliceAgain), std::string("STOPPED"));
        QCOMPARE(rig.handler.handle("STATUS", bob), std::string("RUNNING"));

        rig.core.failLaunch = true;
        // Bob's failed START has already ended his own core, so nothing is owned afterwards and
        // alice may start one although bob's client still runs.
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), bob), std::string("ERR core_start_failed"));
        rig.core.failLaunch = false;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), aliceAgain), std::string("OK"));
        // The null process stands for a client that could not be held. It earns no way round an
        // owner: carol is refused until alice's client has ended.
        const Caller carol{0, "carol", nullptr};
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), carol), std::string("ERR other_user"));
        static_cast<FakeClient&>(*aliceAgain.process).alive = false;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), carol), std::string("OK"));
        // An owner whose process could not be held counts as one whose client has ended.
        QCOMPARE(rig.handler.handle("STOP", bob), std::string("OK"));
        QCOMPARE(rig.handler.handle("STATUS", bob), std::string("STOPPED"));
    }

    // A connection that arrived earlier but whose line completes only after a later connection's command
    // of the same user changed the core is too late: its START is refused, its STOP answers "OK" and does
    // nothing, and the later command stays in force. A command that changed nothing (a STOP with no core)
    // voids nothing, another user's voids nothing, and the other way round both are carried out, in the
    // order their lines became complete.
    void aChangeVoidsTheSameUsersWaitingCommandsOfEarlierConnections_data() {
        QTest::addColumn<bool>("coreRuns"); // alice's core runs before
        QTest::addColumn<QString>("heldCommand");
        QTest::addColumn<int>("heldArrival");
        QTest::addColumn<QString>("otherUser");
        QTest::addColumn<QString>("otherCommand");
        QTest::addColumn<int>("otherArrival");
        QTest::addColumn<QString>("heldReply");
        QTest::addColumn<QString>("status");   // as alice reads it at the end
        QTest::addColumn<QString>("document"); // of the core that runs at the end
        // Where the core runs before, it was started by arrival 0, earlier than both commands. The
        // STOP with arrival 2 ends it, which is a change, so the held START with arrival 1 comes
        // too late.
        QTest::newRow("STOP of a later connection ends the core") << true << "start" << 1 << "alice"
                                                                  << "stop" << 2 << "ERR superseded"
                                                                  << "STOPPED"
                                                                  << "";
        // The same arrivals as the row above, but with no core to end the STOP changes nothing, so
        // the held START is carried out and its document runs.
        QTest::newRow("STOP of a later connection finds no core") << false << "start" << 1 << "alice"
                                                                  << "stop" << 2 << "OK"
                                                                  << "RUNNING"
                                                                  << "first";
        QTest::newRow("START of a later connection") << false << "start" << 1 << "alice"
                                                     << "start" << 2 << "ERR superseded"
                                                     << "RUNNING"
                                                     << "second";
        QTest::newRow("STOP of an earlier connection") << true << "start" << 2 << "alice"
                                                       << "stop" << 1 << "OK"
                                                       << "RUNNING"
                                                       << "first";
        // The other START has the lower arrival, so it does not void the held one; the held line
        // is complete last, and its core replaces the one just started.
        QTest::newRow("START of an earlier connection") << false << "start" << 2 << "alice"
                                                        << "start" << 1 << "OK"
                                                        << "RUNNING"
                                                        << "first";
        QTest::newRow("another user's later STOP") << false << "start" << 1 << "bob"
                                                   << "stop" << 2 << "OK"
                                                   << "RUNNING"
                                                   << "first";
        // The held STOP answers "OK" just as a STOP that was carried out would, so only the status
        // and the document show that it left the later START's core running.
        QTest::newRow("held STOP after a later START") << true << "stop" << 1 << "alice"
                                                       << "start" << 2 << "OK"
                                                       << "RUNNING"
                                                       << "second";
        QTest::newRow("held STOP after an earlier START") << true << "stop" << 2 << "alice"
                                                          << "start" << 1 << "OK"
                                                          << "STOPPED"
                                                          << "";
    }
    void aChangeVoidsTheSameUsersWaitingCommandsOfEarlierConnections() {
        QFETCH(bool, coreRuns);
        QFETCH(QString, heldCommand);
        QFETCH(int, heldArrival);
        QFETCH(QString, otherUser);
        QFETCH(QString, otherCommand);
        QFETCH(int, otherArrival);
        QFETCH(QString, heldReply);
        QFETCH(QString, status);
        QFETCH(QString, document);
        // Documents told apart by their node.
        const auto documentNamed = [](std::string_view name) {
            // Only the server differs between the documents, so the last one written tells whose
            // START was carried out. A name that is neither "first" nor "second", such as the
            // "zero" of the core that runs before, gets the third address.
            auto d = tavrin::testing::fullDocument();
            d["outbounds"][0]["server"] = name == "first"    ? "203.0.113.11"
                                          : name == "second" ? "203.0.113.12"
                                                             : "203.0.113.10";
            return d.dump();
        };
        const auto lineOf = [&](const QString& command, std::string_view name) {
            return command == "start" ? "START " + base64(documentNamed(name)) + "\n" : std::string("STOP\n");
        };
        Rig rig;
        if (coreRuns)
            QCOMPARE(rig.handler.handle("START " + base64(documentNamed("zero")), callerOf("alice", 0)),
                     std::string("OK"));
        Latch gate;
        // The held line is split, and its last part waits at the gate.
        const auto line = lineOf(heldCommand, "first");
        // The first chunk is the two letters "ST" and the second the rest with the line break. The
        // connection is thus already being served while its command cannot be complete until the
        // gate opens.
        ScriptedConnection held({line.substr(0, 2), line.substr(2)});
        held.gate = &gate;
        Caller heldCaller = callerOf("alice", std::uint64_t(heldArrival));
        std::thread serving([&] { serveConnection(held, rig.handler, defaultSessionLimits(), heldCaller); });
        // A failed check returns early with the thread perhaps still held, so the guard opens the
        // gate and joins. On the normal path the thread is joined below, which is why joinable is
        // asked first.
        const auto end = qScopeGuard([&] {
            gate.open();
            if (serving.joinable())
                serving.join();
        });
        gate.waitUntilReached();
        // The other connection is served to its end on this thread while the held one waits, so
        // its command is certain to be carried out first.
        QCOMPARE(rig.serve({lineOf(otherCommand, "second")}, defaultSessionLimits(),
                           callerOf(otherUser.toStdString(), std::uint64_t(otherArrival))),
                 std::string("OK\n"));
        gate.open();
        serving.join();
        QCOMPARE(QString::fromStdString(held.written), heldReply + "\n");
        // This caller has arrival 0, earlier than both commands, and still gets a true answer:
        // STATUS is not voided by a change.
        QCOMPARE(QString::fromStdString(rig.handler.handle("STATUS", callerOf("alice"))), status);
        if (!document.isEmpty())
            QCOMPARE(rig.core.lastDocument, documentNamed(document.toStdString()));
    }

    // START answers "OK" only for a core that still runs kCoreSettle after its launch, on the service's
    // clock: one that ends by then is a failed start, which binds nobody, leaves no document and voids
    // nothing when no core ran before it.
    void startAnswersOkOnlyForACoreThatLasts_data() {
        QTest::addColumn<int>("lifetimeMs"); // -1: runs until ended
        QTest::addColumn<QString>("reply");
        QTest::newRow("ends at once") << 0 << "ERR core_start_failed";
        QTest::newRow("ends within the wait") << 120 << "ERR core_start_failed";
        // The two rows around the end of the wait differ by 1 ms. A core whose lifetime equals the
        // wait has ended when the wait is over and fails; one with 1 ms more is still running and
        // gets "OK".
        QTest::newRow("ends as the wait ends") << int(kCoreSettle.count()) << "ERR core_start_failed";
        QTest::newRow("ends after the wait") << int(kCoreSettle.count()) + 1 << "OK";
        QTest::newRow("runs on") << -1 << "OK";
    }
    void startAnswersOkOnlyForACoreThatLasts() {
        QFETCH(int, lifetimeMs);
        QFETCH(QString, reply);
        Rig rig;
        if (lifetimeMs >= 0)
            rig.core.lifetime = std::chrono::milliseconds(lifetimeMs);
        // Arrival 2 leaves room for an earlier connection of alice's, arrival 1, whose STOP is
        // tried below.
        const Caller alice = callerOf("alice", 2);
        QCOMPARE(QString::fromStdString(rig.handler.handle("START " + base64(kDocument), alice)), reply);
        const bool started = reply == "OK";
        // An "OK" has waited the whole time; a failure is answered once the core is seen ended.
        if (started)
            QCOMPARE(rig.clock.elapsed(), kCoreSettle);
        else
            QVERIFY(rig.clock.elapsed() <= kCoreSettle);
        // A core that ended within the wait takes its document with it; after an "OK" the document
        // stays.
        QCOMPARE(rig.core.configPresent, started);
        QCOMPARE(rig.handler.handle("STATUS", alice), std::string(started ? "RUNNING" : "STOPPED"));
        // Bob's START below should get a core that runs on. Alice's core keeps the end it was
        // given at launch: in the row with 1 ms to spare it lasts only because nothing below
        // sleeps on the clock while it runs.
        rig.core.lifetime.reset();
        // After an "OK" alice owns the core and bob is refused. After a failure nobody does, and
        // bob's core is the one that runs from here on.
        QCOMPARE(rig.handler.handle("START " + base64(kDocument), callerOf("bob")),
                 std::string(started ? "ERR other_user" : "OK"));
        // Alice's earlier connection is voided by her START only when that START changed the core.
        QCOMPARE(rig.handler.handle("STOP", callerOf("alice", 1)),
                 std::string(started ? "OK" : "ERR other_user"));
        // After an "OK" the voided STOP has left alice's core running. After a failure the running
        // core is bob's, so alice reads STOPPED.
        QCOMPARE(rig.handler.handle("STATUS", alice), std::string(started ? "RUNNING" : "STOPPED"));
    }

    // The application's exit sends STOP and may be gone before the reply: the core still goes.
    void aStopWhoseCallerHasGoneIsCarriedOut() {
        Rig rig;
        QCOMPARE(rig.handler.handle("START " + base64(kDocument)), std::string("OK"));
        ScriptedConnection gone({"STOP\n"});
        // The script still delivers the STOP, but each write fails, so the reply has nowhere to
        // go; carrying out the command must not depend on it.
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
        // A second STOP finds no core and still answers "OK", without terminating anything again,
        // so a client may send it without knowing whether a core runs.
        QCOMPARE(rig.handler.handle("STOP"), std::string("OK"));
        QCOMPARE(rig.core.terminations, 1);
    }
};

// Makes an application object without a user interface; the tests that wait with qWaitFor process
// its events meanwhile.
QTEST_GUILESS_MAIN(ServiceProtocolTest)
#include "test_protocol.moc"
