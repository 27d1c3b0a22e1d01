/*
 * Runs the log screen's actions as coroutines over static DiagnosticLog calls and republishes the
 * result through one `changed` signal. The invokable methods start their work inside `guarded` and
 * return without waiting for it; the `*Now` coroutines do the awaiting and hold a QPointer to the
 * view model, because it can be destroyed during any wait. Toggles and clearing all end in a
 * refresh, so the displayed switches come from the log service and not from the click. Sending
 * reads the log itself, builds the report and tries a second endpoint when the first one does not
 * take it.
 */
#include "ui/screens/diagnostics_view_model.h"

#include "base/async.h"
#include "base/json.h"
#include "config/build_config.h"
#include "services/api_client.h"
#include "services/device_identity_service.h"
#include "services/diagnostic_log.h"
#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

#include <algorithm>
#include <stdexcept>

namespace tavrin {

namespace {

const QString kUnavailableState = QStringLiteral("состояние: недоступно");

// The default for `Backend::post`. The path is joined to the origin by plain concatenation, so
// nothing here adds a separator between them.
QCoro::Task<PlainAnswer> postToOrigin(QString path, QByteArray body) {
    return plainPost(QUrl(ApiClient::defaultOrigin() + path), std::move(body),
                     QByteArray(DiagnosticsViewModel::kUploadContentType), systemScheduler(),
                     DiagnosticsViewModel::kUploadLimit);
}

// Stricter than a status check: only a 200 whose JSON has a boolean `ok` equal to true counts.
// `{"ok":1}` or a body that fails to parse gives false, which makes sendNow use the fallback
// endpoint.
bool acceptedByChat(const PlainAnswer& answer) {
    if (answer.status != 200)
        return false;
    try {
        const Json body = json::parse(answer.body);
        const Json* ok = json::find(body, "ok");
        return ok && ok->is_boolean() && ok->get<bool>();
    } catch (...) {
        return false;
    }
}

// Has to be asked before the status is interpreted; a status of 0 would otherwise reach the user
// as an error code.
bool connected(const PlainAnswer& answer) {
    return answer.finished && answer.status != 0;
}

} // namespace

void DiagnosticsViewModel::setBackendForTests(std::optional<Backend> backend) {
    backendOverride<Backend>() = std::move(backend);
}

DiagnosticsViewModel::DiagnosticsViewModel(QObject* parent) : ScreenViewModel(parent) {
    // The override is copied at construction, so replacing it later does not affect a screen that
    // already exists. Each empty field is then filled on its own, which lets a test replace just
    // the post or just the device id.
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    if (!_backend.post)
        _backend.post = postToOrigin;
    if (!_backend.deviceId)
        _backend.deviceId = DeviceIdentityService::getOrCreateDeviceId;
    // The switches are read synchronously so their first values are right, while the log text
    // arrives later through reload. Until then `_loading` keeps its initial true.
    readSwitches();
    reload();
}

DiagnosticsViewModel::~DiagnosticsViewModel() = default;

// The time left is shown only when core capture is on and a remaining time is known; otherwise the
// plain hint is used.
QString DiagnosticsViewModel::coreSubtitle() const {
    if (!_coreOn || !_coreRemaining)
        return t(QStringLiteral("diagnostics_core_hint"));
    const QString left = remainingText(*_coreRemaining, [this](const QString& key) { return t(key); });
    return t(QStringLiteral("diagnostics_core_hint_active")).replace(QStringLiteral("{left}"), left);
}

// Both casts drop the fraction: 90 minutes gives 1 hour, 59 min 59 s gives 59 minutes, and 30
// seconds gives 0 minutes. A negative duration fails the hour test and is then raised to 0
// minutes.
QString DiagnosticsViewModel::remainingText(Millis remaining,
                                            const std::function<QString(const QString&)>& t) {
    using namespace std::chrono;
    const auto hours = duration_cast<std::chrono::hours>(remaining).count();
    if (hours >= 1)
        return t(QStringLiteral("diagnostics_core_left_hours"))
            .replace(QStringLiteral("{n}"), QString::number(hours));
    const auto minutes = std::max<qint64>(0, duration_cast<std::chrono::minutes>(remaining).count());
    return t(QStringLiteral("diagnostics_core_left_minutes"))
        .replace(QStringLiteral("{n}"), QString::number(minutes));
}

QString DiagnosticsViewModel::panelText() const {
    return _logText.isEmpty() ? t(QStringLiteral("diagnostics_empty")) : _logText;
}

void DiagnosticsViewModel::readSwitches() {
    _recordingOn = DiagnosticLog::isEnabled();
    // Enabled but expired counts as off, so the switch agrees with what sendNow writes into the
    // report.
    _coreOn = DiagnosticLog::isCoreEnabled() && !DiagnosticLog::isCoreLoggingExpired();
    _coreRemaining = DiagnosticLog::coreLoggingRemaining();
}

void DiagnosticsViewModel::reload() {
    guarded("diagnostics refresh",
            [this] { startDetached(refreshNow(), QStringLiteral("diagnostics refresh")); });
}

// Updates the text, the switches and the loading flag together and emits once, so bindings do not
// see a new log beside old switches.
QCoro::Task<void> DiagnosticsViewModel::refreshNow() {
    QPointer<DiagnosticsViewModel> self(this);
    const QString text = co_await DiagnosticLog::read();
    // The view model may have been destroyed while the log was read; touching a member before this
    // check would use freed memory.
    if (!self)
        co_return;
    _logText = text;
    readSwitches();
    _loading = false;
    emit changed();
}

void DiagnosticsViewModel::setRecording(bool on) {
    guarded("diagnostics recording", [&] {
        DiagnosticLog::setEnabled(on);
        reload();
    });
}

// Turning core capture on also turns on general recording when that is off. Turning it off leaves
// general recording as it is.
void DiagnosticsViewModel::setCoreCapture(bool on) {
    guarded("diagnostics core capture", [&] {
        if (on && !DiagnosticLog::isEnabled())
            DiagnosticLog::setEnabled(true);
        DiagnosticLog::setCoreEnabled(on);
        reload();
        showSnack(t(on ? QStringLiteral("diagnostics_core_enabled_toast")
                       : QStringLiteral("diagnostics_core_disabled_toast")),
                  false);
    });
}

void DiagnosticsViewModel::clearLog() {
    guarded("diagnostics clear", [this] { startDetached(clearNow(), QStringLiteral("diagnostics clear")); });
}

// The refresh is awaited before the snack bar appears, so the panel already shows the cleared log
// when the message comes up. The pointer is tested again afterwards because the refresh is another
// wait.
QCoro::Task<void> DiagnosticsViewModel::clearNow() {
    QPointer<DiagnosticsViewModel> self(this);
    co_await DiagnosticLog::clear();
    if (!self)
        co_return;
    co_await refreshNow();
    if (self)
        showSnack(t(QStringLiteral("diagnostics_cleared")), false);
}

void DiagnosticsViewModel::send() {
    guarded("diagnostics send", [this] { startDetached(sendNow(), QStringLiteral("diagnostics send")); });
}

QString DiagnosticsViewModel::stateSummary() const {
    try {
        return _engine ? _engine->diagnosticStateSummary() : kUnavailableState;
    } catch (...) {
        return kUnavailableState;
    }
}

// Posts to the support endpoint first and to the fallback only when the first answer is a 404 or a
// 200 without chat acceptance. Any other status, such as 500, is reported straight away without a
// second upload.
QCoro::Task<void> DiagnosticsViewModel::sendNow() {
    if (_sending)
        co_return;
    // Set before the first wait, so a second tap while the log is read is refused too.
    _sending = true;
    emit changed();
    QPointer<DiagnosticsViewModel> self(this);
    // Everything that needs the members is taken before the first wait. The copies of the two
    // functions live in the coroutine frame, so an upload already under way can finish after the
    // screen has closed.
    const QString summary = stateSummary();
    const auto poster = _backend.post;
    const auto deviceIdSource = _backend.deviceId;
    const QString log = co_await DiagnosticLog::read();
    const QString events = co_await DiagnosticLog::readEvents();
    if (!self)
        co_return;
    // The switch states are asked from the log service again here, since they may have changed
    // while the two logs were being read.
    const QString report =
        composeReport(events, log, summary, DiagnosticLog::isEnabled(),
                      DiagnosticLog::isCoreEnabled() && !DiagnosticLog::isCoreLoggingExpired());
    // Holds either a translation key or, for a refused upload, the bare status number. The code
    // after the last wait tells the two apart to choose the message.
    QString snack;
    bool isError = true;
    try {
        const QString deviceId = co_await deviceIdSource();
        PlainAnswer answer = co_await poster(ApiEndpoints::supportDiagnostics, primaryBody(deviceId, report));
        bool byChat = connected(answer) && acceptedByChat(answer);
        // For example, a 200 with `{"ok":false}` leads to the fallback. If that returns 200 the
        // user sees `diagnostics_sent`, because `byChat` is cleared; if it returns 503, that code
        // is shown, since `answer` now holds the second reply.
        if (connected(answer) && (answer.status == 404 || (answer.status == 200 && !byChat))) {
            answer = co_await poster(ApiEndpoints::diagnosticFallback, fallbackBody(deviceId, report));
            byChat = false;
        }
        if (!connected(answer)) {
            snack = QStringLiteral("diagnostics_offline");
        } else if (answer.status == 200) {
            snack = byChat ? QStringLiteral("diagnostics_sent_to_chat") : QStringLiteral("diagnostics_sent");
            isError = false;
        } else {
            snack = QString::number(answer.status);
        }
    } catch (...) {
        // An exception from the device id lookup or from either post is shown the same way as a
        // lost connection.
        snack = QStringLiteral("diagnostics_offline");
    }
    if (!self)
        co_return;
    // An error other than offline means `snack` is a number, which goes into the `{code}`
    // placeholder; in the remaining cases it is a key to translate.
    if (isError && snack != QLatin1String("diagnostics_offline"))
        showSnack(t(QStringLiteral("diagnostics_send_failed")).replace(QStringLiteral("{code}"), snack),
                  true);
    else
        showSnack(t(snack), isError);
    _sending = false;
    emit changed();
}

// The head is built in full first, and only the log is shortened to fit. A blank log returns early
// with a placeholder line.
QString DiagnosticsViewModel::composeReport(const QString& events, const QString& log, const QString& summary,
                                            bool recordingOn, bool coreOn) {
    const QString nl = QStringLiteral("\n");
    QString head;
    head += QStringLiteral("--- снимок состояния ---") + nl;
    head +=
        QStringLiteral("приложение: %1 (сборка %2)").arg(api_version::appVersion()).arg(config::kAppBuild) +
        nl;
    head += QStringLiteral("запись журнала: ") +
            (recordingOn ? QStringLiteral("включена") : QStringLiteral("выключена")) +
            QStringLiteral(", логи ядра: ") +
            (coreOn ? QStringLiteral("включены") : QStringLiteral("выключены")) + nl;
    head += summary + nl;
    head += nl;
    head += QStringLiteral("--- ключевые события ---") + nl;
    const QString trimmedEvents = events.trimmed();
    head +=
        (trimmedEvents.isEmpty() ? QStringLiteral("(пусто — попыток подключения не было)") : trimmedEvents) +
        nl;
    head += nl;
    head += QStringLiteral("--- журнал ---") + nl;
    if (log.trimmed().isEmpty())
        return head + QStringLiteral("(пусто — запись была выключена)");
    // A head larger than the budget leaves nothing for the log, never a negative budget.
    const qint64 budget = std::max<qint64>(0, kReportBudget - head.toUtf8().size());
    // The head is measured in UTF-8 bytes because each Cyrillic letter takes two, so a count of
    // characters would come out too small. A head of 2,000 bytes leaves 1,498,000 for the log.
    return head + DiagnosticLog::tailForUpload(log, budget);
}

// The platform and version are nested under `meta` here, while fallbackBody puts them at the top
// level. The two endpoints get different shapes, so a field added to one is not carried over to
// the other.
QByteArray DiagnosticsViewModel::primaryBody(const QString& deviceId, const QString& report) {
    Json body = Json::object();
    body["device_id"] = json::toStd(deviceId);
    body["log"] = json::toStd(report);
    body["meta"] = Json{{"platform", "windows"}, {"app_version", std::string(config::kAppVersion)}};
    return json::dump(body);
}

QByteArray DiagnosticsViewModel::fallbackBody(const QString& deviceId, const QString& report) {
    Json body = Json::object();
    body["device_id"] = json::toStd(deviceId);
    body["platform"] = "windows";
    body["app_version"] = std::string(config::kAppVersion);
    body["log"] = json::toStd(report);
    return json::dump(body);
}

} // namespace tavrin
