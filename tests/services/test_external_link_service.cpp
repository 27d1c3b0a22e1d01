/*
 * Feeds links to ExternalLinkService and compares its result and the exact encoded URLs that reach
 * a recording opener, so no browser is started. The service finds the opener through the global
 * setUrlOpener, which init() points at a fresh recorder before each test function and data row.
 * The schemes that recorder accepts decide the outcome: with tg among them a Telegram user link
 * opens in the app form, without it as an https t.me link.
 */
#include "platform/url_opener.h"
#include "services/external_link_service.h"
#include "support/capture.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// A task still pending when capture returns counts as false, the same as one that finished with
// false. The presence of a value is tested before it is dereferenced.
bool run(QCoro::Task<bool> task) {
    auto result = capture(std::move(task));
    return result->done && result->value && *result->value;
}

// toEncoded keeps the percent escapes, so the comparison shows whether %26 in a token stayed
// escaped; a decoded form would hide that.
QStringList openedTexts(const RecordingUrlOpener& opener) {
    QStringList out;
    for (const QUrl& url : opener.opened())
        out << QString::fromUtf8(url.toEncoded());
    return out;
}

} // namespace

class ExternalLinkServiceTest : public QObject {
    Q_OBJECT

    RecordingUrlOpener _opener{{QStringLiteral("http"), QStringLiteral("https")}};

private slots:
    void init() {
        _opener = RecordingUrlOpener({QStringLiteral("http"), QStringLiteral("https")});
        setUrlOpener(&_opener);
    }
    // The global holds a pointer to a member of this object, so it is cleared before the object
    // goes.
    void cleanupTestCase() { setUrlOpener(nullptr); }

    void links_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("telegramInstalled");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("opened");
        const bool app = true;
        const bool web = false;
        QTest::newRow("web link") << "https://tavrin.test/help?x=1" << web << true
                                  << QStringList{"https://tavrin.test/help?x=1"};
        QTest::newRow("telegram user in the app") << "https://t.me/tavrin_bot?start=abc" << app << true
                                                  << QStringList{"tg://resolve?domain=tavrin_bot&start=abc"};
        QTest::newRow("telegram user on the web")
            << "https://WWW.Telegram.Me/tavrin_bot" << web << true << QStringList{"https://t.me/tavrin_bot"};
        QTest::newRow("alias host, empty start") << "http://telegram.dog/tavrin_news?start=" << web << true
                                                 << QStringList{"https://t.me/tavrin_news"};
        // If %26 and %3D were decoded on the way, the app link would gain a second parameter,
        // domain=evil, after start=a.
        QTest::newRow("start token is encoded")
            << "https://t.me/tavrin_bot?start=a%26domain%3Devil" << app << true
            << QStringList{"tg://resolve?domain=tavrin_bot&start=a%26domain%3Devil"};
        QTest::newRow("two segments stay a web link")
            << "https://t.me/tavrin_bot/12" << app << true << QStringList{"https://t.me/tavrin_bot/12"};
        QTest::newRow("three-letter name stays a web link")
            << "https://t.me/abc" << app << true << QStringList{"https://t.me/abc"};
        QTest::newRow("trailing slash is a second segment")
            << "https://t.me/tavrin_bot/" << app << true << QStringList{"https://t.me/tavrin_bot/"};
        QTest::newRow("file scheme refused")
            << "file:///C:/Windows/System32/calc.exe" << app << false << QStringList{};
        QTest::newRow("javascript refused") << "javascript:alert(1)" << app << false << QStringList{};
        QTest::newRow("custom handler refused")
            << "ms-settings:network-proxy" << app << false << QStringList{};
        QTest::newRow("no scheme") << "t.me/tavrin_bot" << app << false << QStringList{};
        QTest::newRow("unparsable") << "http://[::1" << app << false << QStringList{};
        QTest::newRow("direct app link") << "tg://resolve?domain=tavrin_bot" << app << true
                                         << QStringList{"tg://resolve?domain=tavrin_bot"};
    }
    void links() {
        QFETCH(QString, url);
        QFETCH(bool, telegramInstalled);
        QFETCH(bool, result);
        QFETCH(QStringList, opened);
        // init() left only http and https, so tg is added just for the rows that have the app.
        if (telegramInstalled)
            _opener.setSchemes({QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("tg")});
        QCOMPARE(run(ExternalLinkService::open(url)), result);
        QCOMPARE(openedTexts(_opener), opened);
    }

    // Without tg in the recorder the web form is expected. The "?x=1" inside the name must become
    // %3Fx%3D1 and stay part of the path, and the "&" of the token must become %26 and stay inside
    // start.
    void userNameAndTokenCannotAddParameters() {
        QVERIFY(run(ExternalLinkService::openTelegram(QStringLiteral("bot?x=1"), QStringLiteral("t ok&en"))));
        QCOMPARE(openedTexts(_opener),
                 QStringList{QStringLiteral("https://t.me/bot%3Fx%3D1?start=t%20ok%26en")});
    }

    void nothingToOpenWithGivesFalse() {
        _opener.setSchemes({});
        QVERIFY(!run(ExternalLinkService::openTelegram(QStringLiteral("tavrin_bot"))));
        QVERIFY(!run(ExternalLinkService::open(QStringLiteral("https://tavrin.test"))));
    }
};

QTEST_GUILESS_MAIN(ExternalLinkServiceTest)
#include "test_external_link_service.moc"
