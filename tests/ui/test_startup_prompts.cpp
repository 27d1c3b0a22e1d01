// The signed-in frame's first-frame prompts without a window, in virtual time: the recovery-phrase
// offer by what the account answers (and what is stored for the next start), then the update check
// 6 seconds later.

#include "support/fake_engine.h"
#include "support/virtual_time.h"
#include "ui/screens/main_navigation_view_model.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

Q_DECLARE_METATYPE(std::optional<bool>)

class StartupPromptsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<VirtualTime> _time;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<PreferenceStore> _store;
    bool _signedIn = true;
    FakeShellEngine _engine;
    std::optional<bool> _hasPhrase;
    bool _issued = false;
    int _questions = 0;
    int _offers = 0;
    int _checks = 0;

    std::unique_ptr<MainNavigationViewModel> makeModel() {
        MainNavigationViewModel::Backend backend;
        backend.fetch = []() -> QCoro::Task<std::optional<Announcement>> { co_return std::nullopt; };
        backend.issueAndShowRecoveryCode = [this]() -> QCoro::Task<bool> {
            ++_offers;
            co_return _issued;
        };
        backend.checkUpdate = [this]() -> QCoro::Task<std::optional<UpdateInfo>> {
            ++_checks;
            co_return std::nullopt;
        };
        backend.scheduler = _time.get();
        backend.store = _store.get();
        MainNavigationViewModel::setBackendForTests(backend);
        auto model = std::make_unique<MainNavigationViewModel>();
        MainNavigationViewModel::setBackendForTests(std::nullopt);
        if (_signedIn)
            _engine.account = User(QStringLiteral("42"));
        else
            _engine.account.reset();
        _engine.hasRecoveryCodeScript = [this]() -> QCoro::Task<std::optional<bool>> {
            ++_questions;
            co_return _hasPhrase;
        };
        model->setEngine(&_engine);
        return model;
    }

    std::optional<bool> stored() const {
        return _store->getBool(QLatin1String(MainNavigationViewModel::kRecoveryPromptShownKey));
    }

private slots:
    void init() {
        _time = std::make_unique<VirtualTime>();
        _dir = std::make_unique<QTemporaryDir>();
        _store = std::make_unique<PreferenceStore>(_dir->filePath(QStringLiteral("preferences.json")));
        _signedIn = true;
        _hasPhrase.reset();
        _issued = false;
        _questions = _offers = _checks = 0;
    }
    // A prompt run still waits for its update check on the virtual clock: let it end, so no coroutine
    // is left suspended (and reported as a leak) when the clock goes.
    void cleanup() {
        _time->advance(MainNavigationViewModel::kUpdateCheckDelay);
        QCOMPARE(_time->pendingTimers(), 0);
    }

    void recoveryOffer_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<std::optional<bool>>("hasPhrase");
        QTest::addColumn<bool>("issued");
        QTest::addColumn<int>("offers");
        QTest::addColumn<std::optional<bool>>("stored");
        // An account that already has a phrase is never offered one, and that is stored.
        QTest::newRow("has a phrase")
            << true << std::optional<bool>(true) << false << 0 << std::optional<bool>(true);
        QTest::newRow("no phrase, shown")
            << true << std::optional<bool>(false) << true << 1 << std::optional<bool>(true);
        // Nothing shown (the issue failed): the offer stays due.
        QTest::newRow("no phrase, not shown")
            << true << std::optional<bool>(false) << false << 1 << std::optional<bool>();
        // The question failed: nothing is stored, so the next start asks again.
        QTest::newRow("question failed")
            << true << std::optional<bool>() << false << 0 << std::optional<bool>();
        QTest::newRow("nobody signed in")
            << false << std::optional<bool>(false) << true << 0 << std::optional<bool>();
    }
    void recoveryOffer() {
        QFETCH(bool, signedIn);
        QFETCH(std::optional<bool>, hasPhrase);
        QFETCH(bool, issued);
        QFETCH(int, offers);
        QFETCH(std::optional<bool>, stored);
        _signedIn = signedIn;
        _hasPhrase = hasPhrase;
        _issued = issued;
        auto model = makeModel();
        model->runStartupPrompts();
        VirtualTime::settle();
        QCOMPARE(_offers, offers);
        QCOMPARE(this->stored(), stored);
        // The next start: a stored offer is not asked about again.
        auto next = makeModel();
        const int questions = _questions;
        next->runStartupPrompts();
        VirtualTime::settle();
        QCOMPARE(_questions - questions, signedIn && !stored ? 1 : 0);
    }

    // The update check runs 6 seconds after the offer, once, and not for a frame gone by then.
    void updateCheckAfterSixSeconds() {
        _hasPhrase = true;
        auto model = makeModel();
        model->runStartupPrompts();
        model->runStartupPrompts();
        _time->advance(MainNavigationViewModel::kUpdateCheckDelay - Millis(1));
        QCOMPARE(_checks, 0);
        _time->advance(Millis(1));
        QCOMPARE(_checks, 1);
        _time->advance(MainNavigationViewModel::kUpdateCheckDelay * 2);
        QCOMPARE(_checks, 1);

        auto gone = makeModel();
        gone->runStartupPrompts();
        _time->advance(Millis(3000));
        gone.reset();
        _time->advance(MainNavigationViewModel::kUpdateCheckDelay);
        QCOMPARE(_checks, 1);
    }
};

QTEST_GUILESS_MAIN(StartupPromptsTest)
#include "test_startup_prompts.moc"
