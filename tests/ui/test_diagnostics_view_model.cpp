// The diagnostics screen's rules without a window: the report's sections and its upload budget, the
// upload's primary and fallback paths with the snack bar each outcome shows, a double tap, the core
// switch turning recording on first, and a screen closed while the upload runs.

#include "base/app_data.h"
#include "base/completion.h"
#include "base/json.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"
#include "support/await_task.h"
#include "support/fake_engine.h"
#include "support/virtual_time.h"
#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"
#include "ui/screens/diagnostics_view_model.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;

Q_DECLARE_METATYPE(tavrin::PlainAnswer)

namespace {

PlainAnswer answer(int status, QByteArray body = {}) {
    return PlainAnswer{true, status, std::move(body)};
}

struct Posted {
    QString path;
    Json body;
};

} // namespace

class DiagnosticsViewModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<VirtualTime> _time;
    std::unique_ptr<LanguageProvider> _language;
    std::unique_ptr<AppSnackBar> _snack;
    QList<Posted> _posted;
    QList<PlainAnswer> _answers;
    // When set, the next post waits for it.
    std::optional<Completion<PlainAnswer>> _gate;
    FakeShellEngine _engine;

    std::unique_ptr<DiagnosticsViewModel> makeModel() {
        DiagnosticsViewModel::Backend backend;
        backend.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("dev-1"); };
        backend.post = [this](QString path, QByteArray body) -> QCoro::Task<PlainAnswer> {
            _posted.append({path, json::parse(body)});
            if (_gate) {
                auto wait = _gate->wait();
                co_return co_await wait;
            }
            co_return _answers.isEmpty() ? answer(500) : _answers.takeFirst();
        };
        DiagnosticsViewModel::setBackendForTests(backend);
        auto model = std::make_unique<DiagnosticsViewModel>();
        model->setLanguage(_language.get());
        model->setSnackBar(_snack.get());
        _engine.stateSummary = QStringLiteral("vpn: disconnected");
        model->setEngine(&_engine);
        if (!QTest::qWaitFor([&] { return !model->isLoading(); }, 5000))
            throw std::runtime_error("the log was not read");
        return model;
    }

private slots:
    void init() {
        _snack.reset(); // it holds a timer of the previous clock
        _dir = std::make_unique<QTemporaryDir>();
        _time = std::make_unique<VirtualTime>();
        DiagnosticLog::resetForTests(*_time);
        setAppDataDirectory(_dir->path());
        PreferenceStore::useDirectory(_dir->path());
        resultOf(DiagnosticLog::init());
        _language = std::make_unique<LanguageProvider>();
        _language->setLanguage(QStringLiteral("en"));
        _snack = std::make_unique<AppSnackBar>(*_time);
        _posted.clear();
        _answers.clear();
        _gate.reset();
    }
    void cleanup() { DiagnosticsViewModel::setBackendForTests(std::nullopt); }

    void reportPlaceholdersWhenNothingWasRecorded() {
        const QString report = DiagnosticsViewModel::composeReport(QStringLiteral(" \n"), QString(),
                                                                   QStringLiteral("s1\ns2\ns3"), false, true);
        QCOMPARE(report, QStringLiteral("--- снимок состояния ---\n"
                                        "приложение: 1.1.13 (сборка 64)\n"
                                        "запись журнала: выключена, логи ядра: включены\n"
                                        "s1\ns2\ns3\n"
                                        "\n"
                                        "--- ключевые события ---\n"
                                        "(пусто — попыток подключения не было)\n"
                                        "\n"
                                        "--- журнал ---\n"
                                        "(пусто — запись была выключена)"));
    }

    void reportBudget_data() {
        QTest::addColumn<int>("summaryBytes");
        QTest::addColumn<QString>("expectedHeaderStart");
        // A 3 MB log after an ordinary head: its tail, the whole report within the budget.
        QTest::newRow("ordinary head")
            << 40 << QStringLiteral("--- начало журнала обрезано: отправлены последние 1464 КБ");
        // A head alone over the budget leaves no room for the log (a budget of 0, not a negative one).
        QTest::newRow("head over budget")
            << 1'600'000 << QStringLiteral("--- начало журнала обрезано: отправлены последние 0 КБ");
    }
    void reportBudget() {
        QFETCH(int, summaryBytes);
        QFETCH(QString, expectedHeaderStart);
        QString log;
        for (int i = 0; log.size() < 3'000'000; ++i)
            log += QStringLiteral("line %1 журнал\n").arg(i);
        const QString summary(summaryBytes, QLatin1Char('s'));
        const QString report =
            DiagnosticsViewModel::composeReport(QStringLiteral("e"), log, summary, true, false);
        const qsizetype section = report.indexOf(QStringLiteral("--- журнал ---\n"));
        QVERIFY(section > 0);
        const QString tail = report.mid(section + 15);
        QVERIFY2(tail.startsWith(expectedHeaderStart), qPrintable(tail.left(120)));
        if (summaryBytes < DiagnosticsViewModel::kReportBudget) {
            QVERIFY(report.toUtf8().size() <= DiagnosticsViewModel::kReportBudget);
            QVERIFY(log.endsWith(tail.section(QLatin1Char('\n'), 1)));
        }
    }

    void uploadOutcomes_data() {
        QTest::addColumn<QList<PlainAnswer>>("answers");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("snack");
        QTest::addColumn<bool>("isError");
        const QStringList primary{QStringLiteral("/api/support/diagnostics")};
        const QStringList both = primary + QStringList{QStringLiteral("/api/diagnostic")};
        QTest::newRow("accepted by chat")
            << QList<PlainAnswer>{answer(200, "{\"ok\":true}")} << primary
            << QStringLiteral("Sent — the reply will arrive in the support chat ✓") << false;
        QTest::newRow("ok false, fallback 200")
            << QList<PlainAnswer>{answer(200, "{\"ok\":false}"), answer(200)} << both
            << QStringLiteral("Sent to support ✓") << false;
        QTest::newRow("empty body, fallback 200")
            << QList<PlainAnswer>{answer(200), answer(200, "{\"ok\":true}")} << both
            << QStringLiteral("Sent to support ✓") << false;
        QTest::newRow("404, fallback 503") << QList<PlainAnswer>{answer(404), answer(503)} << both
                                           << QStringLiteral("Could not send (503)") << true;
        QTest::newRow("500, no fallback")
            << QList<PlainAnswer>{answer(500)} << primary << QStringLiteral("Could not send (500)") << true;
        QTest::newRow("time limit") << QList<PlainAnswer>{PlainAnswer{}} << primary
                                    << QStringLiteral("No connection — please try again later") << true;
        QTest::newRow("no network on fallback")
            << QList<PlainAnswer>{answer(404), answer(0)} << both
            << QStringLiteral("No connection — please try again later") << true;
    }
    void uploadOutcomes() {
        QFETCH(QList<PlainAnswer>, answers);
        QFETCH(QStringList, paths);
        QFETCH(QString, snack);
        QFETCH(bool, isError);
        _answers = answers;
        auto model = makeModel();
        resultOf(model->sendNow());
        QStringList posted;
        for (const Posted& p : _posted)
            posted << p.path;
        QCOMPARE(posted, paths);
        QCOMPARE(_snack->text(), snack);
        QCOMPARE(_snack->isError(), isError);
        QVERIFY(!model->isSending());
    }

    void uploadBodies() {
        _answers = {answer(404), answer(200)};
        auto model = makeModel();
        resultOf(model->sendNow());
        QCOMPARE(_posted.size(), 2);
        const Json& primary = _posted[0].body;
        QCOMPARE(QByteArray(json::dump(primary)).left(28), QByteArray("{\"device_id\":\"dev-1\",\"log\":\""));
        QVERIFY(primary["meta"] == (Json{{"platform", "windows"}, {"app_version", "1.1.13"}}));
        QVERIFY(
            json::toQString(primary["log"].get<std::string>()).contains(QStringLiteral("vpn: disconnected")));
        const Json& fallback = _posted[1].body;
        QStringList keys;
        for (auto it = fallback.begin(); it != fallback.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, (QStringList{"device_id", "platform", "app_version", "log"}));
        QVERIFY(fallback["log"] == primary["log"]);
    }

    // The second tap comes while the first send still reads the log: one upload.
    void doubleTapUploadsOnce() {
        _gate.emplace();
        auto model = makeModel();
        model->send();
        QVERIFY(model->isSending());
        model->send();
        QVERIFY(QTest::qWaitFor([&] { return !_posted.isEmpty(); }, 5000));
        _gate->complete(answer(200, "{\"ok\":true}"));
        QVERIFY(QTest::qWaitFor([&] { return !model->isSending(); }, 5000));
        QTest::qWait(50);
        QCOMPARE(_posted.size(), 1);
    }

    // A screen closed while its upload runs shows nothing and does not crash.
    void closedDuringUpload() {
        _gate.emplace();
        auto model = makeModel();
        model->send();
        QVERIFY(QTest::qWaitFor([&] { return !_posted.isEmpty(); }, 5000));
        model.reset();
        _gate->complete(answer(200, "{\"ok\":true}"));
        QTest::qWait(20);
        QVERIFY(!_snack->isShown());
    }

    void coreCaptureTurnsRecordingOnFirst() {
        auto model = makeModel();
        QVERIFY(!model->isRecordingOn());
        model->setCoreCapture(true);
        QVERIFY(QTest::qWaitFor([&] { return model->isCoreOn(); }, 5000));
        QVERIFY(model->isRecordingOn());
        QCOMPARE(_snack->text(), QStringLiteral("Core logs are on for 24 hours — reconnect to start them"));
        QCOMPARE(
            model->coreSubtitle(),
            QStringLiteral("On, 24 h left. Core records go into the log starting from the next connection."));
        const QStringList lines = resultOf(DiagnosticLog::read()).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].endsWith(QStringLiteral("--- запись включена ---")), qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(QStringLiteral("--- логи ядра включены")), qPrintable(lines[1]));
        model->setCoreCapture(false);
        QVERIFY(QTest::qWaitFor([&] { return !model->isCoreOn(); }, 5000));
        QCOMPARE(model->coreSubtitle(), _language->t(QStringLiteral("diagnostics_core_hint")));
    }

    void remainingTime_data() {
        QTest::addColumn<qint64>("minutes");
        QTest::addColumn<QString>("text");
        QTest::newRow("hours") << qint64(23 * 60 + 59) << QStringLiteral("23 h");
        QTest::newRow("one hour") << qint64(60) << QStringLiteral("1 h");
        QTest::newRow("minutes") << qint64(59) << QStringLiteral("59 min");
        QTest::newRow("under a minute") << qint64(0) << QStringLiteral("0 min");
    }
    void remainingTime() {
        QFETCH(qint64, minutes);
        QFETCH(QString, text);
        const auto t = [this](const QString& key) { return _language->t(key); };
        QCOMPARE(
            DiagnosticsViewModel::remainingText(std::chrono::minutes(minutes) + std::chrono::seconds(30), t),
            text);
    }

    void clearEmptiesTheLogAndSaysSo() {
        auto model = makeModel();
        model->setRecording(true);
        DiagnosticLog::log(QStringLiteral("test"), QStringLiteral("something"));
        model->reload();
        QVERIFY(
            QTest::qWaitFor([&] { return model->logText().contains(QStringLiteral("something")); }, 5000));
        resultOf(model->clearNow());
        QCOMPARE(model->logText(), QString());
        QCOMPARE(model->panelText(), _language->t(QStringLiteral("diagnostics_empty")));
        QCOMPARE(_snack->text(), QStringLiteral("Log cleared"));
    }
};

QTEST_GUILESS_MAIN(DiagnosticsViewModelTest)
#include "test_diagnostics_view_model.moc"
