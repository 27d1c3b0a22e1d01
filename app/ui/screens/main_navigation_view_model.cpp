/*
 * Keeps the selected tab, shows at most one announcement and runs the startup prompts in order.
 * load() fetches the announcement, asks whether it was dismissed and then replaces or hides the
 * shown one; opening its link also dismisses it. Outside services are reached through _backend,
 * filled in the constructor. The coroutines that use members after a wait hold a copy of _alive,
 * which the destructor sets to false, and check it first. startupPrompts() finishes the recovery
 * offer before it begins the update check.
 */
#include "ui/screens/main_navigation_view_model.h"

#include "base/async.h"
#include "base/one_shot_event.h"
#include "services/announcement_service.h"
#include "services/diagnostic_log.h"
#include "services/external_link_service.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

#include <QGuiApplication>

namespace tavrin {

namespace {

QCoro::Task<void> sleepFor(Scheduler& scheduler, Millis delay) {
    OneShotEvent done;
    // The callback holds its own copy of the event, so it does not point into this coroutine's
    // frame.
    scheduler.singleShot(delay, [done] { done.set(); });
    co_await done.wait();
}

} // namespace

void MainNavigationViewModel::setBackendForTests(std::optional<Backend> backend) {
    backendOverride<Backend>() = std::move(backend);
}

MainNavigationViewModel::MainNavigationViewModel(QObject* parent) : ScreenViewModel(parent) {
    // An override is copied first and the checks below fill just the fields it left empty, so a
    // test can replace one call and keep the rest.
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    if (!_backend.fetch)
        _backend.fetch = [] { return AnnouncementService::fetch(); };
    if (!_backend.isDismissed)
        _backend.isDismissed = [](std::int64_t id) { return AnnouncementService::isDismissed(id); };
    if (!_backend.markDismissed)
        _backend.markDismissed = [](std::int64_t id) { return AnnouncementService::markDismissed(id); };
    if (!_backend.openLink)
        _backend.openLink = [](QString url) { return ExternalLinkService::open(std::move(url)); };
    if (!_backend.checkUpdate)
        _backend.checkUpdate = [] { return UpdateService::autoCheckIfDue(); };
    if (!_backend.issueAndShowRecoveryCode)
        // Without a sheet nothing is shown, so the offer stays due.
        _backend.issueAndShowRecoveryCode = [this]() -> QCoro::Task<bool> {
            // Read before the first wait, as this lambda goes with the view model; the pointer is
            // null if the sheet was destroyed.
            QPointer<RecoveryCodeSheetModel> sheet(_recoverySheet);
            if (!sheet)
                co_return false;
            co_return co_await sheet->issueAndShow();
        };
    if (!_backend.scheduler)
        _backend.scheduler = &systemScheduler();
    if (!_backend.store)
        _backend.store = &PreferenceStore::instance();

    QObject::connect(&AnnouncementService::refreshSignal(), &RefreshSignal::valueChanged, this,
                     [this] { startDetached(load(), QStringLiteral("announcement load")); });
    // Without a GUI application, as under a plain QCoreApplication, the cast gives null and the
    // reload on return to the foreground is left out.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                         [this](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive)
                                 startDetached(load(), QStringLiteral("announcement load"));
                         });
}

MainNavigationViewModel::~MainNavigationViewModel() {
    *_alive = false;
}

void MainNavigationViewModel::log(const QString& text) {
    DiagnosticLog::log(QStringLiteral("announcement"), text);
}

void MainNavigationViewModel::setRecoverySheet(RecoveryCodeSheetModel* sheet) {
    if (_recoverySheet == sheet)
        return;
    _recoverySheet = sheet;
    emit changed();
}

void MainNavigationViewModel::selectTab(int index) {
    // Valid tabs are 0 to 3; another index, or the current one, leaves the tab as it is without a
    // notification.
    if (index < 0 || index >= kTabCount || index == _currentTab)
        return;
    _currentTab = index;
    emit changed();
}

void MainNavigationViewModel::start() {
    guarded("announcement start", [this] { startDetached(load(), QStringLiteral("announcement load")); });
}

void MainNavigationViewModel::hide() {
    if (!_announcement)
        return;
    _announcement.reset();
    emit changed();
}

QCoro::Task<void> MainNavigationViewModel::load() {
    // Startup, the refresh signal and a return to the foreground can overlap; a call made while a
    // load runs is dropped, not queued.
    if (_loading)
        co_return;
    _loading = true;
    const auto alive = _alive;
    std::optional<Announcement> fetched;
    // Stays false until both answers are in, so no announcement, a dismissed one or a failure in
    // either call ends in hide().
    bool show = false;
    try {
        fetched = co_await _backend.fetch();
        if (!*alive)
            co_return;
        if (fetched) {
            const bool dismissed = co_await _backend.isDismissed(fetched->id);
            if (!*alive)
                co_return;
            show = !dismissed;
        }
    } catch (...) {
        // A failed fetch counts as no announcement.
        if (!*alive)
            co_return;
        log(QStringLiteral("load failed: ") + describeException(std::current_exception()));
    }
    _loading = false;
    if (show) {
        // A reload that brings the same announcement emits nothing, so the page is not redrawn for
        // it.
        if (_announcement != fetched) {
            _announcement = std::move(fetched);
            emit changed();
        }
    } else {
        hide();
    }
}

void MainNavigationViewModel::dismissAnnouncement() {
    guarded("announcement dismiss",
            [this] { startDetached(dismiss(), QStringLiteral("announcement dismiss")); });
}

void MainNavigationViewModel::openAnnouncementLink() {
    guarded("announcement link", [this] { startDetached(openLink(), QStringLiteral("announcement link")); });
}

QCoro::Task<void> MainNavigationViewModel::dismiss() {
    if (!_announcement)
        co_return;
    const auto alive = _alive;
    // Copied, since a load may replace or clear _announcement during the wait.
    const std::int64_t id = _announcement->id;
    try {
        co_await _backend.markDismissed(id);
    } catch (...) {
        if (!*alive)
            co_return;
        log(QStringLiteral("dismissal of ") + QString::number(id) + QStringLiteral(" not stored: ") +
            describeException(std::current_exception()));
    }
    // Hidden even when the dismissal was not stored; a later load can then show it again.
    if (*alive)
        hide();
}

QCoro::Task<void> MainNavigationViewModel::openLink() {
    if (!announcementHasLink())
        co_return;
    const auto alive = _alive;
    const QString url = *_announcement->url;
    bool opened = false;
    try {
        opened = co_await _backend.openLink(url);
    } catch (...) {
        if (!*alive)
            co_return;
        log(QStringLiteral("link failed: ") + describeException(std::current_exception()));
    }
    if (!*alive)
        co_return;
    if (!opened)
        log(QStringLiteral("link not opened: ") + url);
    // Runs whether or not the link opened, so a link that fails does not keep the announcement on
    // the page.
    co_await dismiss();
}

void MainNavigationViewModel::runStartupPrompts() {
    guarded("startup prompts", [this] {
        if (_startupRan)
            return;
        // Set before the start, so a second call cannot begin the prompts again while the first
        // still waits.
        _startupRan = true;
        startDetached(startupPrompts(), QStringLiteral("startup prompts"));
    });
}

QCoro::Task<void> MainNavigationViewModel::startupPrompts() {
    const auto alive = _alive;
    co_await maybeOfferRecoveryCode();
    if (*alive)
        co_await maybeAutoCheckUpdates();
}

QCoro::Task<void> MainNavigationViewModel::maybeOfferRecoveryCode() {
    if (!_engine || !_engine->user())
        co_return;
    PreferenceStore& store = *_backend.store;
    if (store.getBool(QLatin1String(kRecoveryPromptShownKey)).value_or(false))
        co_return;
    const auto alive = _alive;
    const std::optional<bool> has = co_await _engine->hasRecoveryCode();
    // An empty answer is not taken as "no code": nothing is stored, so a later start asks again.
    if (!has || !*alive)
        co_return;
    if (*has) {
        store.setBool(QLatin1String(kRecoveryPromptShownKey), true);
        co_return;
    }
    // store refers to the preference store itself, not to this object's field, so the write needs
    // no member after the wait.
    if (co_await _backend.issueAndShowRecoveryCode())
        store.setBool(QLatin1String(kRecoveryPromptShownKey), true);
}

QCoro::Task<void> MainNavigationViewModel::maybeAutoCheckUpdates() {
    const auto alive = _alive;
    co_await sleepFor(*_backend.scheduler, kUpdateCheckDelay);
    if (!*alive)
        co_return;
    const std::optional<UpdateInfo> info = co_await _backend.checkUpdate();
    if (!*alive || !info || !info->updateAvailable)
        co_return;
    // Stored before the signal, since a handler may call answerUpdatePrompt() during the emit.
    _offeredUpdate = info;
    emit updatePromptRequested(info->version);
}

void MainNavigationViewModel::answerUpdatePrompt(bool download) {
    guarded("update prompt", [this, download] {
        // Taken out on either answer, so a second answer to the same prompt finds nothing and
        // starts no download.
        const auto offered = std::exchange(_offeredUpdate, std::nullopt);
        if (!download || !offered)
            return;
        startDetached(downloadUpdate(offered->downloadUrl), QStringLiteral("update download"));
    });
}

} // namespace tavrin

namespace tavrin {

QCoro::Task<void> MainNavigationViewModel::downloadUpdate(QString url) {
    const auto alive = _alive;
    const bool opened = co_await _backend.openLink(url);
    if (!opened && *alive && _snackBar)
        _snackBar->show(t(QStringLiteral("update_check_failed")), true);
}

} // namespace tavrin
