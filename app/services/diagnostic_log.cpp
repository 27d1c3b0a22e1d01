#include "services/diagnostic_log.h"

#include "base/app_data.h"
#include "base/async.h"
#include "base/log_masking.h"
#include "base/private_file.h"
#include "base/serial_writer.h"
#include "services/preference_store.h"

#include <QFile>

#include <cstdio>

#include <mutex>

namespace tavrin {

namespace {

// One ring and its file. The event loop changes the lines; the writer thread copies them when a queued
// write runs, so a burst of lines costs one write of the ring as it then stands, not one per line.
struct Ring {
    explicit Ring(int max) : limit(max) {}
    const int limit;
    QStringList lines;        // guarded by State::mutex
    QString path;             // guarded by State::mutex; empty until the load found the directory
    quint64 version = 0;      // guarded by State::mutex; raised by every change of lines
    bool writeQueued = false; // guarded by State::mutex
    quint64 onDisk = 0;       // guarded by State::fileMutex: the version the file holds
    bool everWritten = false; // guarded by State::fileMutex
};

struct State {
    std::mutex mutex;
    std::mutex fileMutex; // one file write at a time, and never an older ring over a newer one
    Ring log{DiagnosticLog::kLogLimit};
    Ring events{DiagnosticLog::kEventLimit};
    bool loadQueued = false;
    bool loaded = false; // guarded by mutex

    // Event loop only.
    bool enabled = false;
    bool coreEnabled = false;
    std::optional<qint64> coreEnabledAt; // milliseconds since the epoch
    qint64 coreSecond = 0;
    int coreLinesThisSecond = 0;
    int coreSkippedRate = 0;
    int coreSkippedSecret = 0;
    const Clock* clock = &systemClock();
    // The wall time and its offset from UTC as last read; the monotonic clock carries them forward, so a
    // line costs no time-zone lookup (which reads the zone file on some systems).
    bool anchored = false;
    Millis anchorMonotonic{0};
    qint64 anchorUtcMs = 0;
    int anchorOffsetSec = 0;
};

State& state() {
    static State* s = new State; // lives as long as the process, like the writer thread that reads it
    return *s;
}

SerialWriter& writer() {
    static SerialWriter* w = new SerialWriter;
    return *w;
}

// Milliseconds since the epoch, with the wall clock read again once a second of monotonic time.
qint64 wallMs() {
    State& s = state();
    const Millis mono = s.clock->monotonic();
    if (!s.anchored || mono < s.anchorMonotonic || mono - s.anchorMonotonic >= std::chrono::seconds(1)) {
        const QDateTime now = s.clock->now();
        s.anchored = true;
        s.anchorMonotonic = mono;
        s.anchorUtcMs = now.toMSecsSinceEpoch();
        s.anchorOffsetSec = now.toLocalTime().offsetFromUtc();
    }
    return s.anchorUtcMs + (mono - s.anchorMonotonic).count();
}

// Local time as "yyyy-MM-ddTHH:mm:ss.zzz" (the clocks have no finer resolution than milliseconds).
QString localStamp() {
    constexpr qint64 kDayMs = 86'400'000;
    const qint64 local = wallMs() + qint64(state().anchorOffsetSec) * 1000;
    const qint64 days = local >= 0 ? local / kDayMs : -((-local + kDayMs - 1) / kDayMs);
    const qint64 ms = local - days * kDayMs;
    const QDate date = QDate(1970, 1, 1).addDays(days);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", date.year(), date.month(),
                  date.day(), int(ms / 3'600'000), int(ms / 60'000 % 60), int(ms / 1000 % 60),
                  int(ms % 1000));
    return QString::fromLatin1(text);
}

QString stampedLine(const QString& tag, const QString& text) {
    return localStamp() + QStringLiteral(" [") + tag + QStringLiteral("] ") + masking::scrub(text);
}

// Caller holds State::mutex.
void trim(Ring& ring) {
    if (ring.lines.size() > ring.limit)
        ring.lines.remove(0, ring.lines.size() - ring.limit);
}

QByteArray fileText(const QStringList& lines) {
    QByteArray out;
    for (const QString& line : lines) {
        out += line.toUtf8();
        out += '\n';
    }
    return out;
}

// Writes the ring as it stands now unless the file already holds this state or a newer one.
void writeRing(Ring& ring) {
    State& s = state();
    QStringList lines;
    quint64 version = 0;
    QString path;
    {
        std::lock_guard lock(s.mutex);
        lines = ring.lines;
        version = ring.version;
        path = ring.path;
        ring.writeQueued = false;
    }
    if (path.isEmpty())
        return;
    std::lock_guard lock(s.fileMutex);
    if (ring.everWritten && version <= ring.onDisk)
        return;
    if (writePrivateFile(path, fileText(lines))) {
        ring.onDisk = version;
        ring.everWritten = true;
    }
}

// Reads a file's last lines into the front of its ring: they are older than anything logged in this
// process. Returns false when the file exists but cannot be read.
bool loadInto(Ring& ring, const QString& path) {
    State& s = state();
    QStringList loaded;
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return false;
        loaded = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (!loaded.isEmpty() && loaded.last().isEmpty())
            loaded.removeLast();
        for (QString& line : loaded)
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
        if (loaded.size() > ring.limit)
            loaded.remove(0, loaded.size() - ring.limit);
    }
    std::lock_guard lock(s.mutex);
    ring.path = path;
    if (!loaded.isEmpty()) {
        ring.lines = loaded + ring.lines;
        trim(ring);
        ++ring.version;
    }
    return true;
}

void queueLoad() {
    State& s = state();
    if (s.loadQueued)
        return;
    s.loadQueued = true;
    const QString directory = appDataDirectory();
    writer().post([directory] {
        State& st = state();
        if (!directory.isEmpty() &&
            loadInto(st.log, directory + QLatin1Char('/') + DiagnosticLog::kLogFileName))
            loadInto(st.events, directory + QLatin1Char('/') + DiagnosticLog::kEventsFileName);
        std::lock_guard lock(st.mutex);
        st.loaded = true;
    });
}

QCoro::Task<void> ensureLoaded() {
    queueLoad();
    bool done = false;
    {
        std::lock_guard lock(state().mutex);
        done = state().loaded;
    }
    if (!done)
        co_await writer().drained();
}

void queueWrite(Ring& ring) {
    queueLoad(); // every write comes after the load, so a file is read before it is replaced
    {
        std::lock_guard lock(state().mutex);
        if (ring.writeQueued)
            return; // the queued write will find this line too
        ring.writeQueued = true;
    }
    writer().post([&ring] { writeRing(ring); });
}

void append(Ring& ring, QString line) {
    {
        std::lock_guard lock(state().mutex);
        ring.lines.append(std::move(line));
        trim(ring);
        ++ring.version;
    }
    queueWrite(ring);
}

QString joined(Ring& ring) {
    std::lock_guard lock(state().mutex);
    return ring.lines.join(QLatin1Char('\n'));
}

void onDetachedFailure(const QString& label, const QString& failure) {
    DiagnosticLog::logCrash(QStringLiteral("zone"), label + QStringLiteral(": ") + failure);
}

template <typename Fn> void ignoringStoreFailure(Fn&& fn) {
    try {
        fn(PreferenceStore::instance());
    } catch (const std::exception&) {
    }
}

} // namespace

QCoro::Task<void> DiagnosticLog::init() {
    State& s = state();
    try {
        PreferenceStore& prefs = PreferenceStore::instance();
        s.enabled = prefs.getBool(QLatin1String(kEnabledKey)).value_or(false);
        s.coreEnabled = prefs.getBool(QLatin1String(kCoreEnabledKey)).value_or(false);
        s.coreEnabledAt.reset();
        if (const auto at = prefs.getInt(QLatin1String(kCoreEnabledAtKey)))
            s.coreEnabledAt = *at;
    } catch (const std::exception&) {
        s.enabled = false;
        s.coreEnabled = false;
    }
    if (s.coreEnabled && isCoreLoggingExpired())
        setCoreEnabled(false, true);
    co_await ensureLoaded();
    setDetachedFailureHandler(&onDetachedFailure);
    std::optional<QString> damage;
    ignoringStoreFailure([&](PreferenceStore& prefs) { damage = prefs.takeDamageReport(); });
    if (damage)
        log(QStringLiteral("prefs"), *damage, true);
}

void DiagnosticLog::log(const QString& tag, const QString& text, bool force) {
    if (!state().enabled && !force)
        return;
    append(state().log, stampedLine(tag, text));
}

void DiagnosticLog::event(const QString& tag, const QString& text) {
    append(state().events, stampedLine(tag, text));
    if (state().enabled)
        log(tag, text);
}

void DiagnosticLog::logNow(const QString& tag, const QString& text) {
    log(tag, text, true);
    State& s = state();
    QStringList lines;
    quint64 version = 0;
    QString path;
    {
        std::lock_guard lock(s.mutex);
        lines = s.log.lines;
        version = s.log.version;
        path = s.log.path;
    }
    if (path.isEmpty())
        return;                        // not loaded yet: the queued write stores it after the load
    std::lock_guard lock(s.fileMutex); // waits for a write in progress, which then cannot undo this one
    if (s.log.everWritten && version <= s.log.onDisk)
        return;
    if (writePrivateFile(path, fileText(lines))) {
        s.log.onDisk = version;
        s.log.everWritten = true;
    }
}

void DiagnosticLog::logCrash(const QString& source, const QString& error, const QString& stackTrace) {
    QString text = QStringLiteral("src=") + source + QLatin1Char(' ') + error;
    QStringList frames;
    for (const QString& raw : stackTrace.split(QLatin1Char('\n'))) {
        const QString frame = raw.trimmed();
        if (!frame.isEmpty())
            frames << frame;
        if (frames.size() == 12)
            break;
    }
    if (!frames.isEmpty())
        text += QStringLiteral(" :: ") + frames.join(QStringLiteral(" | "));
    logNow(QStringLiteral("crash"), text);
}

void DiagnosticLog::logCore(const QString& line) {
    State& s = state();
    if (s.coreEnabled && isCoreLoggingExpired()) {
        setCoreEnabled(false, true);
        return;
    }
    if (!s.coreEnabled)
        return;
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    const qint64 second = wallMs() / 1000;
    if (second != s.coreSecond) {
        const int skippedRate = s.coreSkippedRate;
        const int skippedSecret = s.coreSkippedSecret;
        s.coreSecond = second;
        s.coreLinesThisSecond = s.coreSkippedRate = s.coreSkippedSecret = 0;
        if (skippedRate > 0 || skippedSecret > 0)
            log(QStringLiteral("core"),
                QStringLiteral("(пропущено строк: по частоте %1, с остатком секрета %2)")
                    .arg(skippedRate)
                    .arg(skippedSecret));
    }
    if (s.coreLinesThisSecond >= kCoreLinesPerSecond) {
        ++s.coreSkippedRate;
        return;
    }
    ++s.coreLinesThisSecond;
    const QString masked = masking::scrub(masking::stripAnsi(trimmed));
    if (masking::looksSecret(masked)) {
        ++s.coreSkippedSecret;
        return;
    }
    log(QStringLiteral("core"), masked);
}

QCoro::Task<QString> DiagnosticLog::read() {
    co_await ensureLoaded();
    co_return joined(state().log);
}

QCoro::Task<QString> DiagnosticLog::readEvents() {
    co_await ensureLoaded();
    co_return joined(state().events);
}

QCoro::Task<void> DiagnosticLog::clear() {
    State& s = state();
    // Loaded first: a load after the emptying would bring the old lines back.
    co_await ensureLoaded();
    for (Ring* ring : {&s.log, &s.events}) {
        {
            std::lock_guard lock(s.mutex);
            ring->lines.clear();
            ++ring->version;
        }
        queueWrite(*ring);
    }
    co_await writer().drained();
}

QCoro::Task<void> DiagnosticLog::flush() {
    co_await writer().drained();
}

void DiagnosticLog::setEnabled(bool on) {
    state().enabled = on;
    ignoringStoreFailure([on](PreferenceStore& prefs) { prefs.setBool(QLatin1String(kEnabledKey), on); });
    log(QStringLiteral("diag"),
        on ? QStringLiteral("--- запись включена ---") : QStringLiteral("--- запись выключена ---"), true);
}

void DiagnosticLog::setCoreEnabled(bool on, bool expired) {
    State& s = state();
    s.coreEnabled = on;
    s.coreEnabledAt = on ? std::optional<qint64>(wallMs()) : std::nullopt;
    ignoringStoreFailure([&](PreferenceStore& prefs) { prefs.setBool(QLatin1String(kCoreEnabledKey), on); });
    ignoringStoreFailure([&](PreferenceStore& prefs) {
        if (on)
            prefs.setInt(QLatin1String(kCoreEnabledAtKey), *s.coreEnabledAt);
        else
            prefs.remove(QLatin1String(kCoreEnabledAtKey));
    });
    QString marker;
    if (on)
        marker = QStringLiteral("--- логи ядра включены на 24ч (применятся при следующем подключении) ---");
    else if (expired)
        marker = QStringLiteral("--- логи ядра выключены по истечении срока ---");
    else
        marker = QStringLiteral("--- логи ядра выключены ---");
    log(QStringLiteral("diag"), marker, true);
}

bool DiagnosticLog::isEnabled() {
    return state().enabled;
}
bool DiagnosticLog::isCoreEnabled() {
    return state().coreEnabled;
}

bool DiagnosticLog::isCoreLoggingExpired() {
    const State& s = state();
    if (!s.coreEnabledAt)
        return false;
    return wallMs() - *s.coreEnabledAt >= kCoreWindow.count();
}

std::optional<Millis> DiagnosticLog::coreLoggingRemaining() {
    const State& s = state();
    if (!s.coreEnabled || !s.coreEnabledAt)
        return std::nullopt;
    const Millis left = kCoreWindow - Millis(wallMs() - *s.coreEnabledAt);
    return std::max(left, Millis(0));
}

QString DiagnosticLog::tailForUpload(const QString& text, qint64 byteBudget) {
    const QByteArray bytes = text.toUtf8();
    const qint64 total = bytes.size();
    if (total <= byteBudget)
        return text;
    const QString header =
        QStringLiteral("--- начало журнала обрезано: отправлены последние %1 КБ из %2 КБ ---\n")
            .arg(byteBudget / 1024)
            .arg(total / 1024);
    const qint64 room = byteBudget - header.toUtf8().size();
    if (room <= 0)
        return header;
    qint64 start = total - room;
    while (start < total && (quint8(bytes[start]) & 0xC0) == 0x80)
        ++start;
    if (start < total) {
        const qint64 lf = bytes.indexOf('\n', start);
        if (lf >= 0 && lf + 1 < total)
            start = lf + 1;
    }
    return header + QString::fromUtf8(bytes.constData() + start, start < total ? total - start : 0);
}

void DiagnosticLog::resetForTests(const Clock& clock) {
    writer().waitIdle();
    State& s = state();
    std::lock_guard fileLock(s.fileMutex);
    std::lock_guard lock(s.mutex);
    for (Ring* ring : {&s.log, &s.events}) {
        ring->lines.clear();
        ring->path.clear();
        ring->version = 0;
        ring->writeQueued = false;
        ring->onDisk = 0;
        ring->everWritten = false;
    }
    s.loadQueued = false;
    s.loaded = false;
    s.enabled = false;
    s.coreEnabled = false;
    s.coreEnabledAt.reset();
    s.coreSecond = 0;
    s.coreLinesThisSecond = s.coreSkippedRate = s.coreSkippedSecret = 0;
    s.clock = &clock;
    s.anchored = false;
}

} // namespace tavrin
