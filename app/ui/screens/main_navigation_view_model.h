#pragma once

// The signed-in frame's rules: the selected tab, the provider's announcement over the pages (loaded at
// start, on return to the foreground and on the refresh signal; dismissed for good), and the prompts
// of the first frame: the recovery-phrase offer once, then the update check.

#include "base/clock.h"
#include "models/announcement.h"
#include "services/preference_store.h"
#include "services/update_service.h"
#include "ui/screens/layout_width.h"
#include "ui/screens/recovery_code_sheet_model.h"
#include "ui/screens/screen_view_model.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace tavrin {

class MainNavigationViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int currentTab READ currentTab NOTIFY changed)
    Q_PROPERTY(bool announcementShown READ announcementShown NOTIFY changed)
    Q_PROPERTY(QString announcementTitle READ announcementTitle NOTIFY changed)
    Q_PROPERTY(QString announcementBody READ announcementBody NOTIFY changed)
    Q_PROPERTY(bool announcementHasLink READ announcementHasLink NOTIFY changed)
    // The sheet the recovery-phrase offer shows.
    Q_PROPERTY(tavrin::RecoveryCodeSheetModel* recoverySheet READ recoverySheet WRITE setRecoverySheet NOTIFY
                   changed)

public:
    static constexpr auto kRecoveryPromptShownKey = "recovery_code_prompt_shown";
    static constexpr Millis kUpdateCheckDelay{6000};
    static constexpr int kTabCount = 4;

    // What the frame reaches outside itself and the engine; the defaults are the real services. Tests
    // replace them.
    struct Backend {
        std::function<QCoro::Task<std::optional<Announcement>>()> fetch;
        std::function<QCoro::Task<bool>(std::int64_t)> isDismissed;
        std::function<QCoro::Task<void>(std::int64_t)> markDismissed;
        // Through the link service's scheme filter: false when refused or not opened.
        std::function<QCoro::Task<bool>(QString)> openLink;
        std::function<QCoro::Task<std::optional<UpdateInfo>>()> checkUpdate;
        // Issues a phrase and shows it; true when one was shown.
        std::function<QCoro::Task<bool>()> issueAndShowRecoveryCode;
        Scheduler* scheduler = nullptr;
        PreferenceStore* store = nullptr;
    };
    // The backend of frames made from now on, over the real services where a field is empty.
    static void setBackendForTests(std::optional<Backend> backend);

    explicit MainNavigationViewModel(QObject* parent = nullptr);
    ~MainNavigationViewModel() override;

    int currentTab() const { return _currentTab; }
    bool announcementShown() const { return _announcement.has_value(); }
    QString announcementTitle() const { return _announcement ? _announcement->title : QString(); }
    QString announcementBody() const { return _announcement ? _announcement->body : QString(); }
    bool announcementHasLink() const {
        return _announcement && _announcement->url && !_announcement->url->isEmpty();
    }

    RecoveryCodeSheetModel* recoverySheet() const { return _recoverySheet; }
    void setRecoverySheet(RecoveryCodeSheetModel* sheet);

    Q_INVOKABLE void selectTab(int index);
    Q_INVOKABLE static bool isWide(qreal width) { return isWideLayout(width); }
    // The first announcement load; the page calls it once it is made.
    Q_INVOKABLE void start();
    // After the first frame: the recovery offer, then the update check.
    Q_INVOKABLE void runStartupPrompts();
    Q_INVOKABLE void dismissAnnouncement();
    Q_INVOKABLE void openAnnouncementLink();
    // The update prompt's answer: download or not (later, closed).
    Q_INVOKABLE void answerUpdatePrompt(bool download);

    QCoro::Task<void> load();
    QCoro::Task<void> dismiss();
    QCoro::Task<void> openLink();
    QCoro::Task<void> maybeOfferRecoveryCode();
    QCoro::Task<void> maybeAutoCheckUpdates();
    bool isLoading() const { return _loading; }

signals:
    // Asks the page to show the update prompt with the offered version.
    void updatePromptRequested(const QString& version);

private:
    void hide();
    QCoro::Task<void> startupPrompts();
    QCoro::Task<void> downloadUpdate(QString url);
    static void log(const QString& text);

    Backend _backend;
    QPointer<RecoveryCodeSheetModel> _recoverySheet;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _currentTab = 0;
    std::optional<Announcement> _announcement;
    bool _loading = false;
    bool _startupRan = false;
    std::optional<UpdateInfo> _offeredUpdate;
};

} // namespace tavrin
