/*
 * Tests the log as two bounded line rings in memory, one for log lines and one for events, that
 * are mirrored to files, and the switches that decide what gets in. Lines are written through
 * static DiagnosticLog calls, then read back from the rings or, after a flush, from the files. Two
 * kinds of time are at work: time stamps, rate limits and the core capture window follow a virtual
 * clock, while file work is answered through the real event loop. The log is global state, so it
 * must be reset and given a live clock before each test.
 */
#include "base/app_data.h"
#include "base/async.h"
#include "base/json.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until task is done (the log's file work answers through it).
template <typename T> auto finish(QCoro::Task<T> task) {
    auto result = capture(std::move(task));
    // Real time, not the virtual clock: the file work takes actual time, and a task that hangs
    // should fail the test after five seconds.
    QDeadlineTimer deadline(5000);
    while (!result->done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!result->done)
        throw std::runtime_error("task did not finish");
    // A task without a result has no value to read, so this instance of the template returns void.
    if constexpr (!std::is_void_v<T>)
        return *result->value;
}

// Splitting an empty string would give one empty line, so an empty log has to be turned into an
// empty list here.
QStringList lines(const QString& joined) {
    return joined.isEmpty() ? QStringList() : joined.split(QLatin1Char('\n'));
}

// The text of a stored line after its time stamp and tag.
QString textOf(const QString& line) {
    // Cuts at the first "] " and keeps the rest whole, even if the text has more of them.
    return line.section(QStringLiteral("] "), 1);
}

QStringList texts(const QString& joined) {
    QStringList out;
    for (const QString& line : lines(joined))
        out << textOf(line);
    return out;
}

// The marker keeps a file that cannot be opened apart from an empty one; the test of clear()
// relies on the difference.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Throws where the tests would use QVERIFY, because that macro would only leave this helper and
// let the test run on without its fixture.
void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write fixture");
    f.write(data);
}

// Written when the core capture window has run out. Switching the capture off by hand leaves a
// different line, see coreMarkers().
const QString kCoreOffExpired = QStringLiteral("--- логи ядра выключены по истечении срока ---");

} // namespace

class DiagnosticLogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // The log keeps using this clock after resetForTests(), so it must not be destroyed before the
    // log has been given another.
    std::unique_ptr<VirtualTime> _time;

    QString logPath() const { return _dir->filePath(DiagnosticLog::kLogFileName); }
    QString eventsPath() const { return _dir->filePath(DiagnosticLog::kEventsFileName); }
    PreferenceStore& prefs() { return PreferenceStore::instance(); }

    // A fresh process: empty log, switches off, files and preferences in a new folder.
    void restart(bool withInit = true) {
        // Drops the rings and switches held in memory, so that what a test sees after a restart
        // can come only from files and preferences.
        if (_time)
            DiagnosticLog::resetForTests(*_time);
        // The folder is whatever _dir holds at the moment. A restart inside a test therefore finds
        // the files and preferences the test has left there.
        setAppDataDirectory(_dir->path());
        PreferenceStore::useDirectory(_dir->path());
        if (withInit)
            finish(DiagnosticLog::init());
    }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        // The new clock is first held in a local variable: the log has to be moved over to it
        // before the assignment to _time destroys the clock of the previous test.
        auto time =
            std::make_unique<VirtualTime>(QDateTime(QDate(2026, 3, 1), QTime(9, 30, 15, 250), Qt::UTC));
        DiagnosticLog::resetForTests(*time);
        _time = std::move(time);
        restart();
    }
    // Detached failures are turned into crash lines through a global handler, which is taken off
    // here so that it does not outlast the test.
    void cleanup() { setDetachedFailureHandler(nullptr); }

    void lineFormat() {
        // Recording is off at this point, yet logNow() stores its line. The value behind token=
        // must not reach the log.
        DiagnosticLog::logNow(QStringLiteral("exit"), QStringLiteral("bye token=abc"));
        // The stamp is local time, so the expected text is made from the clock and not written
        // out, which keeps the test independent of the machine's time zone.
        const QString expected =
            json::formatIsoTime(_time->now().toLocalTime()) + QStringLiteral(" [exit] bye token=<redacted>");
        QCOMPARE(finish(DiagnosticLog::read()), expected);
        QVERIFY(QRegularExpression(
                    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[exit\\] "))
                    .match(expected)
                    .hasMatch());
    }

    void recordingSwitchDecidesOrdinaryLinesOnly() {
        // With recording off, an ordinary line is lost and an event goes to the event ring alone.
        // A forced line and a crash are logged all the same.
        DiagnosticLog::log(QStringLiteral("vpn"), QStringLiteral("dropped"));
        DiagnosticLog::event(QStringLiteral("connect"), QStringLiteral("ev1"));
        DiagnosticLog::log(QStringLiteral("vpn"), QStringLiteral("forced"), true);
        DiagnosticLog::logCrash(QStringLiteral("framework"), QStringLiteral("Bad state"), QString());
        QCOMPARE(texts(finish(DiagnosticLog::read())),
                 QStringList({QStringLiteral("forced"), QStringLiteral("src=framework Bad state")}));
        QCOMPARE(texts(finish(DiagnosticLog::readEvents())), QStringList{QStringLiteral("ev1")});

        DiagnosticLog::setEnabled(true);
        DiagnosticLog::log(QStringLiteral("vpn"), QStringLiteral("kept"));
        DiagnosticLog::event(QStringLiteral("node"), QStringLiteral("ev2"));
        // The closing marker is still written, although it belongs to the act of switching off;
        // the line logged after it is dropped.
        DiagnosticLog::setEnabled(false);
        DiagnosticLog::log(QStringLiteral("vpn"), QStringLiteral("dropped again"));
        QCOMPARE(texts(finish(DiagnosticLog::read())),
                 QStringList({QStringLiteral("forced"), QStringLiteral("src=framework Bad state"),
                              QStringLiteral("--- запись включена ---"), QStringLiteral("kept"),
                              QStringLiteral("ev2"), QStringLiteral("--- запись выключена ---")}));
        // Index 4 is the line of ev2. In the log ring an event keeps its own tag, here node.
        QCOMPARE(lines(finish(DiagnosticLog::read()))[4].section(QLatin1Char(' '), 1, 1),
                 QStringLiteral("[node]"));
        QCOMPARE(texts(finish(DiagnosticLog::readEvents())),
                 QStringList({QStringLiteral("ev1"), QStringLiteral("ev2")}));

        // The switch survives a restart through its preference.
        DiagnosticLog::setEnabled(true);
        // The restart resets the switch to off in memory, so finding it on afterwards shows that
        // it was read from the preferences.
        restart();
        QVERIFY(DiagnosticLog::isEnabled());
        QCOMPARE(prefs().getBool(QLatin1String(DiagnosticLog::kEnabledKey)), std::optional<bool>(true));
    }

    // Both rings drop their oldest lines; the files end up holding the rings, each line with its LF,
    // readable by the user only.
    void ringsOverflowAndFilesMirrorThem() {
        DiagnosticLog::setEnabled(true);
        for (int i = 1; i <= 801; ++i)
            DiagnosticLog::log(QStringLiteral("vpn"), QStringLiteral("line %1").arg(i));
        for (int i = 1; i <= 81; ++i)
            DiagnosticLog::event(QStringLiteral("net"), QStringLiteral("event %1").arg(i));
        // Events are log lines too while recording: the log ring now ends with the 81 event lines.
        const QStringList log = lines(finish(DiagnosticLog::read()));
        QCOMPARE(log.size(), 800);
        QCOMPARE(textOf(log.first()), QStringLiteral("line 83"));
        QCOMPARE(textOf(log.last()), QStringLiteral("event 81"));
        const QStringList events = lines(finish(DiagnosticLog::readEvents()));
        QCOMPARE(events.size(), 80);
        // The event ring holds 80 lines, so the 81st pushed out event 1.
        QCOMPARE(textOf(events.first()), QStringLiteral("event 2"));

        // Writes are queued, so the files can be compared with the rings only after a flush.
        finish(DiagnosticLog::flush());
        QCOMPARE(fileBytes(logPath()), (log.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        QCOMPARE(fileBytes(eventsPath()), (events.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        for (const QString& path : {logPath(), eventsPath()}) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            // The mask leaves out the file type bits of st_mode. What remains must be read and
            // write for the owner and nothing for others.
            QCOMPARE(int(st.st_mode & 0777), 0600);
        }
    }

    // Stored files load as their last lines, older than whatever this run logs.
    void loadKeepsLastLinesBeforeNewOnes() {
        QByteArray log;
        for (int i = 1; i <= 1000; ++i)
            log += "2026-02-01T10:00:00.000 [vpn] old " + QByteArray::number(i) + "\n";
        writeFile(logPath(), log);
        // The CRLF is there on purpose: a stored line must come back without its carriage return.
        writeFile(eventsPath(), "e1\r\ne2\n");
        // Starts without loading, so that the next line gets into the ring before the stored ones
        // do. That early write must not cost the old lines, which init() still has to find.
        restart(false);
        DiagnosticLog::logNow(QStringLiteral("exit"), QStringLiteral("before load finished"));
        finish(DiagnosticLog::init());
        const QStringList loaded = lines(finish(DiagnosticLog::read()));
        // 1000 stored lines and one new one make 1001. The oldest 201 are dropped, which leaves
        // old 202 to old 1000 at indexes 0 to 798 and the new line last.
        QCOMPARE(loaded.size(), 800);
        QCOMPARE(textOf(loaded[0]), QStringLiteral("old 202"));
        QCOMPARE(textOf(loaded[798]), QStringLiteral("old 1000"));
        QCOMPARE(textOf(loaded[799]), QStringLiteral("before load finished"));
        QCOMPARE(finish(DiagnosticLog::readEvents()), QStringLiteral("e1\ne2"));
        finish(DiagnosticLog::flush());
        QCOMPARE(fileBytes(logPath()), (loaded.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }

    // logNow's line is on disk at return, and no queued write of an older ring replaces it later.
    void logNowIsOnDiskAtOnceAndStays() {
        DiagnosticLog::setEnabled(true);
        // The burst leaves queued writes behind, which logNow() then has to overtake.
        for (int i = 0; i < 300; ++i)
            DiagnosticLog::log(QStringLiteral("vpn"), QStringLiteral("burst %1").arg(i));
        DiagnosticLog::logNow(QStringLiteral("exit"), QStringLiteral("quit now"));
        // The event loop has not run since logNow(), so the line can only be there if it was
        // written before the call returned.
        QVERIFY(fileBytes(logPath()).endsWith("[exit] quit now\n"));
        // Lets the writes queued by the burst finish. If one of them still carried the older ring,
        // the last line would now be missing from the file.
        finish(DiagnosticLog::flush());
        QVERIFY(fileBytes(logPath()).endsWith("[exit] quit now\n"));
    }

    void clearEmptiesRingsAndFiles() {
        DiagnosticLog::event(QStringLiteral("auth"), QStringLiteral("signed in"));
        DiagnosticLog::logNow(QStringLiteral("exit"), QStringLiteral("x"));
        finish(DiagnosticLog::clear());
        QCOMPARE(finish(DiagnosticLog::read()), QString());
        QCOMPARE(finish(DiagnosticLog::readEvents()), QString());
        // Empty, not missing: clear() leaves both files in place with no content.
        QCOMPARE(fileBytes(logPath()), QByteArray());
        QCOMPARE(fileBytes(eventsPath()), QByteArray());
    }

    // A folder in place of a log file: writes fail quietly and the ring still works.
    void unwritableFileLeavesRingInMemory() {
        // The folder has a child, so it can be neither deleted as a file nor replaced by a rename.
        // init() has to cope with it too when it tries to load the log.
        QVERIFY(QDir().mkpath(logPath() + QStringLiteral("/blocked")));
        restart();
        DiagnosticLog::logNow(QStringLiteral("exit"), QStringLiteral("still here"));
        finish(DiagnosticLog::flush());
        QCOMPARE(texts(finish(DiagnosticLog::read())), QStringList{QStringLiteral("still here")});
    }

    void crashRecord_data() {
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("text");
        QString deep;
        // Fifteen frames with blanks around them and an empty line after each. The record must
        // trim them, skip the empty lines and stop after twelve.
        for (int i = 1; i <= 15; ++i)
            deep += QStringLiteral("  #%1 frame%1 \n\n").arg(i);
        QString twelve;
        for (int i = 1; i <= 12; ++i)
            twelve += (i > 1 ? QStringLiteral(" | ") : QString()) + QStringLiteral("#%1 frame%1").arg(i);
        QTest::newRow("no trace") << QString() << QStringLiteral("src=zone boom");
        // A trace of nothing but blanks counts as no trace, so the " :: " separator is left out as
        // well.
        QTest::newRow("blank trace") << QStringLiteral(" \n \n") << QStringLiteral("src=zone boom");
        QTest::newRow("first twelve frames") << deep << QStringLiteral("src=zone boom :: ") + twelve;
    }
    void crashRecord() {
        QFETCH(QString, stack);
        QFETCH(QString, text);
        DiagnosticLog::logCrash(QStringLiteral("zone"), QStringLiteral("boom"), stack);
        QCOMPARE(texts(finish(DiagnosticLog::read())), QStringList{text});
        // No flush is asked for before the file is checked: a crash line must not depend on one,
        // as the process may be about to end.
        QVERIFY(fileBytes(logPath()).contains("[crash] " + text.toUtf8()));
    }

    void detachedFailureBecomesCrashRecord() {
        auto failing = [](Scheduler& s) -> QCoro::Task<void> {
            // The sleep makes the task fail after startDetached() has returned, when no caller is
            // left to catch the exception.
            co_await s.sleep(1ms);
            throw std::runtime_error("socket closed");
        };
        startDetached(failing(*_time), QStringLiteral("route_refresh"));
        _time->advance(1ms);
        // The record consists of the source zone, the label given to startDetached() and the text
        // of the exception.
        QCOMPARE(texts(finish(DiagnosticLog::read())),
                 QStringList{QStringLiteral("src=zone route_refresh: socket closed")});
    }

    void damagedPreferencesAreReported() {
        DiagnosticLog::resetForTests(*_time);
        // The JSON breaks off inside the value true, so the switch must stay off. The report is
        // logged even though recording is off.
        writeFile(_dir->filePath(PreferenceStore::kFileName), "{\"diag_logging_enabled\": tru");
        restart();
        QVERIFY(!DiagnosticLog::isEnabled());
        const QString log = finish(DiagnosticLog::read());
        QVERIFY2(log.contains(QStringLiteral("[prefs] preferences file")) &&
                     log.contains(QStringLiteral("damaged")),
                 qPrintable(log));
    }

    // Twenty lines a second; a line that still looks secret counts against them; the next second
    // starts with one summary of what was dropped.
    void coreLinesAreRateLimited() {
        DiagnosticLog::setEnabled(true);
        DiagnosticLog::setCoreEnabled(true);
        // Removes the two markers that the switches have just written, so that the counts below
        // begin at zero.
        finish(DiagnosticLog::clear());
        for (int i = 1; i <= 19; ++i)
            DiagnosticLog::logCore(
                QStringLiteral("  \x1B[32mINFO\x1B[0m line %1 via trojan://pw@203.0.113.7:443 ").arg(i));
        // The twentieth line of this second. It still looks secret after redaction and is dropped,
        // but it uses up the last place, so the five lines that follow are over the limit.
        DiagnosticLog::logCore(QStringLiteral("dial user:hunter22@203.0.113.5"));
        // A blank line is skipped without being counted; otherwise the summary would report six
        // lines dropped by rate.
        DiagnosticLog::logCore(QStringLiteral("   "));
        for (int i = 0; i < 5; ++i)
            DiagnosticLog::logCore(QStringLiteral("over the limit"));
        QStringList got = texts(finish(DiagnosticLog::read()));
        // The summary is not written yet: it waits for the first core line of a later second.
        QCOMPARE(got.size(), 19);
        // The colour codes and outer blanks are gone, and the link is replaced as a whole,
        // password and address included.
        QCOMPARE(got.first(), QStringLiteral("INFO line 1 via <link>"));

        _time->advance(1s);
        DiagnosticLog::logCore(QStringLiteral("next second"));
        DiagnosticLog::logCore(QStringLiteral("and again"));
        got = texts(finish(DiagnosticLog::read()));
        // One summary stands before the first line of the new second, with 5 lines dropped by rate
        // and 1 for the remaining secret. It is not repeated before the second line.
        QCOMPARE(got.mid(19),
                 QStringList({QStringLiteral("(пропущено строк: по частоте 5, с остатком секрета 1)"),
                              QStringLiteral("next second"), QStringLiteral("and again")}));
        QVERIFY(lines(finish(DiagnosticLog::read())).last().contains(QStringLiteral("[core]")));

        // Core lines are ordinary lines: nothing while recording is off.
        DiagnosticLog::setEnabled(false);
        DiagnosticLog::logCore(QStringLiteral("unrecorded"));
        QVERIFY(!finish(DiagnosticLog::read()).contains(QStringLiteral("unrecorded")));
    }

    void coreCaptureEndsAfterItsWindow() {
        DiagnosticLog::setEnabled(true);
        DiagnosticLog::setCoreEnabled(true);
        // The start of the window is stored as a point in time, in milliseconds, so that the
        // window goes on counting across restarts.
        QCOMPARE(prefs().getInt(QLatin1String(DiagnosticLog::kCoreEnabledAtKey)),
                 std::optional<std::int64_t>(_time->now().toMSecsSinceEpoch()));
        QCOMPARE(DiagnosticLog::coreLoggingRemaining(), std::optional<Millis>(24h));
        _time->advance(23h + 59min);
        QCOMPARE(DiagnosticLog::coreLoggingRemaining(), std::optional<Millis>(1min));
        QVERIFY(!DiagnosticLog::isCoreLoggingExpired());
        // Exactly 24 hours after the start the window counts as over, so the end itself is no
        // longer part of it.
        _time->advance(1min);
        QVERIFY(DiagnosticLog::isCoreLoggingExpired());
        // Zero means that the time is up but the switch is still on. Once it is off, there is no
        // value at all.
        QCOMPARE(DiagnosticLog::coreLoggingRemaining(), std::optional<Millis>(0ms));

        // The clock alone switches nothing off. The next core line notices the expiry, ends the
        // capture, leaves the marker and is itself dropped.
        DiagnosticLog::logCore(QStringLiteral("first line after the window"));
        QVERIFY(!DiagnosticLog::isCoreEnabled());
        QVERIFY(!DiagnosticLog::coreLoggingRemaining());
        QVERIFY(!prefs().contains(QLatin1String(DiagnosticLog::kCoreEnabledAtKey)));
        QCOMPARE(prefs().getBool(QLatin1String(DiagnosticLog::kCoreEnabledKey)), std::optional<bool>(false));
        const QStringList got = texts(finish(DiagnosticLog::read()));
        QCOMPARE(got.last(), kCoreOffExpired);
        QVERIFY(!got.contains(QStringLiteral("first line after the window")));
    }

    void expiredCoreCaptureIsSwitchedOffAtStart_data() {
        QTest::addColumn<qint64>("agoMs");
        QTest::addColumn<bool>("stillOn");
        // 86,400,000 ms, exactly the length of the window, so the capture is over. The other row
        // is 60,000 ms short of it and must stay on.
        QTest::newRow("24 hours ago") << qint64(24 * 3600 * 1000) << false;
        QTest::newRow("a minute short") << qint64(24 * 3600 * 1000 - 60'000) << true;
    }
    void expiredCoreCaptureIsSwitchedOffAtStart() {
        QFETCH(qint64, agoMs);
        QFETCH(bool, stillOn);
        // The switch and its start time are put into the preferences behind the log's back, as if
        // an earlier run had left them, and take effect at the restart.
        DiagnosticLog::resetForTests(*_time);
        prefs().setBool(QLatin1String(DiagnosticLog::kCoreEnabledKey), true);
        prefs().setInt(QLatin1String(DiagnosticLog::kCoreEnabledAtKey),
                       _time->now().toMSecsSinceEpoch() - agoMs);
        writeFile(logPath(), "2026-02-28T09:00:00.000 [diag] earlier\n");
        restart();
        QCOMPARE(DiagnosticLog::isCoreEnabled(), stillOn);
        const QStringList got = texts(finish(DiagnosticLog::read()));
        if (stillOn) {
            QCOMPARE(got, QStringList{QStringLiteral("earlier")});
        } else {
            // The marker comes after the loaded line, so the expiry is recorded as something that
            // happened in this run, although recording is off.
            QCOMPARE(got, QStringList({QStringLiteral("earlier"), kCoreOffExpired}));
            QVERIFY(!prefs().contains(QLatin1String(DiagnosticLog::kCoreEnabledAtKey)));
        }
    }

    void coreMarkers() {
        // Recording is off throughout, so both markers are written regardless of that switch.
        DiagnosticLog::setCoreEnabled(true);
        DiagnosticLog::setCoreEnabled(false);
        QCOMPARE(texts(finish(DiagnosticLog::read())),
                 QStringList({QStringLiteral(
                                  "--- логи ядра включены на 24ч (применятся при следующем подключении) ---"),
                              QStringLiteral("--- логи ядра выключены ---")}));
    }

    void tailForUpload_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<QString>("expected");
        const QChar zhe(0x0436); // two bytes in UTF-8
        // Both sizes are whole KB rounded down: a budget of 1100 bytes gives 1, and texts of 2064
        // to 3001 bytes give 2. The first number comes from the budget, not from the room left
        // after this header.
        const QString h12 =
            QStringLiteral("--- начало журнала обрезано: отправлены последние 1 КБ из 2 КБ ---\n");
        const qint64 h12Bytes = h12.toUtf8().size();
        // A budget of 1100 or 1101 bytes, whichever makes the cut (total - room) fall on an odd byte.
        const auto oddCut = [&](qint64 total) {
            // One byte more in the budget moves the cut back by one byte, which turns an even
            // position into an odd one. The header has 113 bytes, so a total of 2064 cuts at 2064
            // - 1100 + 113 = 1077, already odd, and the budget is 1100.
            return (total - 1100 + h12Bytes) % 2 ? qint64(1100) : qint64(1101);
        };

        const QString fits = QStringLiteral("ab\nвгд\n");
        // The budget equals the size in bytes, 3 + 6 + 1 = 10. The limit is inclusive, so the text
        // comes back whole and without a header.
        QTest::newRow("fits") << fits << qint64(fits.toUtf8().size()) << fits;

        // "first" LF, 1024 "ж" (the "ж" bytes sit at 6..2053, so an odd cut is inside one), LF, "last line".
        const QString lined = QStringLiteral("first\n") + QString(1024, zhe) + QStringLiteral("\nlast line");
        // The cut at byte 1077 falls inside a letter. The next line begins after the LF at byte
        // 2054, so only the last line is kept.
        QTest::newRow("cut inside a character, then next line start")
            << lined << oddCut(2064) << h12 + QStringLiteral("last line");

        // 1500 "ж" (3000 bytes) and no LF: the kept part starts at the character after the cut.
        const QString oneLine = QString(1500, zhe);
        const qint64 budget = oddCut(3000);
        // The cut is at 3000 - (1100 - 113) = 2013, the second byte of a letter, so the text
        // starts one byte later at 2014. That leaves 986 bytes, or 493 letters.
        const qint64 start = 3000 - (budget - h12Bytes) + 1;
        QTest::newRow("no line start") << oneLine << budget << h12 + QString(int((3000 - start) / 2), zhe);
        // Starting after the final LF would keep nothing, so it is passed over. With 3001 bytes
        // the budget becomes 1101, the cut is again at 2013, and 493 letters and the LF remain.
        QTest::newRow("a final LF is no line start")
            << oneLine + QStringLiteral("\n") << oddCut(3001)
            << h12 + QString(int((3001 - (3001 - (oddCut(3001) - h12Bytes) + 1) - 1) / 2), zhe) +
                   QStringLiteral("\n");
        // Forty bytes cannot hold even the header. It is sent nevertheless, alone and naming 0 KB,
        // so the result may be larger than the budget in this one case.
        QTest::newRow("budget below header")
            << oneLine << qint64(40)
            << QStringLiteral("--- начало журнала обрезано: отправлены последние 0 КБ из 2 КБ ---\n");
    }
    void tailForUpload() {
        QFETCH(QString, text);
        QFETCH(qint64, budget);
        QFETCH(QString, expected);
        const QString got = DiagnosticLog::tailForUpload(text, budget);
        QCOMPARE(got, expected);
        // The limit is in UTF-8 bytes, not characters. The second operand is the first line with
        // its LF, which allows for the row whose budget is smaller than the header.
        QVERIFY(got.toUtf8().size() <=
                std::max<qint64>(budget, got.section(QLatin1Char('\n'), 0, 0).toUtf8().size() + 1));
    }
};

QTEST_GUILESS_MAIN(DiagnosticLogTest)
#include "test_diagnostic_log.moc"
